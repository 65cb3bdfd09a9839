// zulvas-drogon --copy-db-to-postgresql on the real binary: a SQLite node with a send, a file received from a peer, an
// approval, a library file and its share, audit events and a stopped server's instance row is copied into an empty
// throw-away PostgreSQL database; every table's rows are the same on both sides, new ids come after every id SQLite
// handed out (the ids a received file reserves too), the triggers work on the copy, and a server starts on it. A copy
// that must not happen (target not empty, an older schema, a live instance, the file open elsewhere, no target named)
// is refused and writes nothing.
#include "db/vyrn_sql_forms.h"
#include "support/login_support.h"
#include "support/postgres_suite.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

constexpr char kSignIn[] = "/api/public/v2/identity-session/sessions/login";

// Every row of a table as text, sorted, with the kind of each value kept apart (a blob as hex, NULL as itself).
std::vector<std::string> tableRows(const QSqlDatabase& db, const QString& table, QString* err)
{
    std::vector<std::string> rows;
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT * FROM %1").arg(table))) {
        *err = q.lastError().text();
        return rows;
    }
    while (q.next()) {
        std::string row;
        for (int i = 0; i < q.record().count(); ++i) {
            const QVariant v = q.value(i);
            row += q.record().fieldName(i).toStdString() + "=";
            if (q.isNull(i))
                row += "NULL";
            else if (v.metaType().id() == QMetaType::QByteArray)
                row += "x" + v.toByteArray().toHex().toStdString();
            else
                row += v.toString().toStdString();
            row += ";";
        }
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

class CopyToPostgresql : public zulvas_test::PostgresFixture<> {
protected:
    void SetUp() override
    {
        zulvas_test::PostgresFixture<>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        httptest::ensureQtApp();
        config = zulvas_test::minimalValidConfig(proc.dataRoot());
        dbPath = config.value("dbPath").toString();
        corpId = config.value("tenant").toObject().value("corpId").toString();
        pepper = config.value("auth").toObject().value("passwordPepper").toString().toUtf8();
        zulvas_test::setConfigValue(config, QStringLiteral("database.postgresql.connection"),
                                    cluster().connectionString(databaseName()));
        writeConfig();
        const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
    }

    void writeConfig()
    {
        configPath = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
    }

    ProcessResult copy()
    {
        return proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--copy-db-to-postgresql")});
    }

    // The node's rows of each kind, written the way both engines' triggers take them.
    void seedNode()
    {
        TestSql sql(dbPath);
        QString err;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const auto run = [&](const QString& statement, const QVariantList& values = {}) {
            err.clear();
            const QVariant v = sql.exec(statement, values, &err);
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
            return v.toLongLong();
        };
        const qint64 tenant = run(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, "
                                                 "updated_at) VALUES(?, '企业甲', 0, ?, ?)"),
                                  {corpId, now, now});
        // A tenant made and deleted again: its id is never handed out twice.
        run(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                           "VALUES('gone', 'gone', 1, ?, ?)"),
            {now, now});
        run(QStringLiteral("DELETE FROM tenant_corp WHERE corp_id = 'gone'"));
        const zulvas_test::LoginPasswordRecord record = zulvas_test::makeLoginPasswordRecord(pepper, password);
        const qint64 sender = run(
            QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, password_hash, salt, algo, iterations, "
                           "pepper_version, role, status, created_at, updated_at) VALUES(?, ?, 'sender', ?, ?, "
                           "'pbkdf2_sha256', ?, 1, 'user', 0, ?, ?)"),
            {corpId, tenant, record.hash, record.salt, record.iterations, now, now});
        const qint64 task = run(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) "
                                               "VALUES('T-1', ?, ?, ?, ?)"),
                                {corpId, tenant, now, now});
        run(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                           "stage, status, created_at, updated_at) VALUES(?, 'F-1', '报告.pdf', 3, 4, 1, ?, 'done', "
                           "'F', ?, ?)"),
            {task, QByteArray("\x01\x00\xff", 3), now, now});
        run(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                           "created_at) VALUES(?, ?, ?, 'T-1', 'receiver', 'node-b', ?)"),
            {task, corpId, tenant, now});
        // A task received from a peer node: its file and one removed again after it (a received file's id is
        // reserved from the table's numbering, which must go on past every id handed out), the transfer's
        // diagnostic row and its finished transfer step.
        const qint64 received = run(
            QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, src_user, "
                           "dst_user, stage, status, xfer_ack_at, created_at, updated_at) VALUES('T-2', ?, ?, "
                           "'node-b', 'node-a', 'node-b', 'alice', 'sender', 'done', 'F', ?, ?, ?)"),
            {corpId, tenant, now, now, now});
        for (const char* fileId : {"F-2", "F-gone"})
            run(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                               "chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, ?, 'in.bin', 3, 4, 1, "
                               "?, 'done', 'F', ?, ?)"),
                {received, QString::fromLatin1(fileId), QByteArray("\x01", 1), now, now});
        run(QStringLiteral("DELETE FROM task_file WHERE file_id = 'F-gone'"));
        run(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, peer_node, worker_state, retry_count, updated_at, "
                           "claim_owner, claim_started_at, claim_expires_at, claim_attempt_count) VALUES(?, 'node-a', "
                           "'ack_finished', 0, ?, 'SI-earlier', ?, ?, 2)"),
            {received, now, now, now + 180});
        run(QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, details_json, "
                           "updated_at) SELECT ?, id, 'transfer', 'done', '{}', ? FROM task_file WHERE file_id = "
                           "'F-2'"),
            {received, now});
        run(QStringLiteral("INSERT INTO approval_request(request_id, corp_id, tenant_id, approval_type, target_type, "
                           "created_at, updated_at) VALUES('AR-1', ?, ?, 'send', 'task', ?, ?)"),
            {corpId, tenant, now, now});
        const qint64 object = run(
            QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, logical_size, origin_kind, "
                           "origin_key, created_at, updated_at) VALUES('CO-1', ?, ?, 3, 'library', 'L-1', ?, ?)"),
            {corpId, tenant, now, now});
        run(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                           "size, created_at, updated_at, content_object_id) VALUES(?, ?, 'L-1', ?, 'sender', "
                           "'a.txt', 3, ?, ?, ?)"),
            {corpId, tenant, sender, now, now, object});
        run(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                           "reference_type, reference_key, owner_user_id, created_at, updated_at) VALUES('CR-1', ?, "
                           "?, ?, 'library', 'L-1', ?, ?, ?)"),
            {object, corpId, tenant, sender, now, now});
        run(QStringLiteral("INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, task_id, "
                           "remaining_count, created_at) VALUES(?, ?, 'G-1', 'P-1', ?, 'T-1', 3, ?)"),
            {corpId, tenant, sender, now});
        run(QStringLiteral("INSERT INTO audit_event(corp_id, tenant_id, event_type, details_json, created_at) "
                           "VALUES(?, ?, 'file.send', '{\"name\":\"报告.pdf\",\"size\":3.5}', ?)"),
            {corpId, tenant, now});
        // More events than one statement of the copy carries, and not a whole number of statements.
        run(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) INSERT "
                           "INTO audit_event(corp_id, tenant_id, event_type, details_json, created_at) SELECT ?, ?, "
                           "'file.download', '{\"n\":' || i || '}', ? + i FROM n"),
            {corpId, tenant, now});
        run(QStringLiteral("INSERT INTO supervision_log_cache(source_enterprise_node_id, corp_id, source_task_id, "
                           "created_at, updated_at, last_pulled_at, first_seen_at, last_seen_at) "
                           "VALUES('e1', ?, 'T-1', ?, ?, ?, ?, ?)"),
            {corpId, now, now, now, now, now});
    }

    // A server started on the SQLite file and stopped in order: its instance row, ended, and its runtime rows.
    void runAndStopSqliteServer()
    {
        ASSERT_TRUE(proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"),
                                QStringLiteral("127.0.0.1"), QStringLiteral("--port"), QString::number(proc.port())}) &&
                    proc.waitForListening())
            << proc.stop().err.toStdString();
        const httptest::ApiReply signIn =
            httptest::apiCall(proc.port(), "POST", kSignIn, R"({"username":"sender","passwd":"Copy-pass-1"})");
        EXPECT_EQ(signIn.status, 200) << signIn.raw;
        const ProcessResult stopped = proc.stop();
        ASSERT_TRUE(stopped.finished && stopped.exitCode == 0) << stopped.err.toStdString();
    }

    QStringList sqliteTables()
    {
        TestSql sql(dbPath);
        QSqlQuery q(sql.db());
        QStringList out;
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                          "'sqlite\\_%' ESCAPE '\\' ORDER BY name")));
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    int postgresTableCount()
    {
        QSqlQuery q(pg);
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                                          "'public'")) &&
                    q.next());
        return q.value(0).toInt();
    }

    QVariant pgScalar(const QString& sql)
    {
        QSqlQuery q(pg);
        EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString() << "\n" << sql.toStdString();
        return q.next() ? q.value(0) : QVariant();
    }

    ServerProcess proc;
    QJsonObject config;
    QString configPath;
    QString dbPath;
    QString corpId;
    QByteArray pepper;
    const QString password = QStringLiteral("Copy-pass-1");
};

TEST_F(CopyToPostgresql, EveryRowArrivesAndTheNodeStartsOnTheCopy)
{
    seedNode();
    runAndStopSqliteServer();
    if (HasFatalFailure())
        return;

    const ProcessResult copied = copy();
    ASSERT_TRUE(copied.finished && copied.exitCode == 0) << copied.err.toStdString();
    EXPECT_TRUE(copied.out.contains("\"database\": {\"engine\":\"postgresql\"")) << copied.out.toStdString();
    EXPECT_TRUE(copied.out.contains("every table checked")) << copied.out.toStdString();

    const QStringList tables = sqliteTables();
    ASSERT_GT(tables.size(), 100);
    EXPECT_EQ(postgresTableCount(), tables.size());
    {
        TestSql sql(dbPath);
        int rowsCompared = 0;
        for (const QString& table : tables) {
            QString sqliteErr;
            QString pgErr;
            const std::vector<std::string> want = tableRows(sql.db(), table, &sqliteErr);
            const std::vector<std::string> got = tableRows(pg, table, &pgErr);
            ASSERT_TRUE(sqliteErr.isEmpty() && pgErr.isEmpty()) << table.toStdString() << ": "
                                                                 << sqliteErr.toStdString() << pgErr.toStdString();
            EXPECT_EQ(got, want) << table.toStdString();
            rowsCompared += int(want.size());
        }
        // The seeded kinds all arrived, not only the built-in rows.
        for (const char* table : {"task", "task_file", "task_recipient", "approval_request", "file_library",
                                  "file_extract_grant", "audit_event", "server_instance", "auth_session",
                                  "supervision_log_cache_count", "xfer_diagnostic", "task_security_processing"})
            EXPECT_GE(pgScalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toInt(), 1)
                << table;
        // What the copy reports is what is there.
        EXPECT_TRUE(copied.out.contains(QStringLiteral("copied %1 rows").arg(rowsCompared).toUtf8()))
            << rowsCompared << "\n" << copied.out.toStdString();
    }

    // A new tenant takes an id past the deleted one, and the seeding and counting triggers work on the copy.
    {
        TestSql sql(dbPath);
        const qint64 handedOut = sql.exec(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'tenant_corp'"))
                                     .toLongLong();
        const qint64 next = pgScalar(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, "
                                                    "updated_at) VALUES('corp-new', 'n', 0, 1, 1) RETURNING id"))
                                .toLongLong();
        EXPECT_EQ(next, handedOut + 1);
        // The ids a file received from a peer reserves come after every file id SQLite handed out, the removed
        // file's too.
        const qint64 filesHandedOut =
            sql.exec(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name = 'task_file'")).toLongLong();
        QList<qint64> reserved;
        QSqlError failure;
        ASSERT_TRUE(vyrnReserveRowIds(pg, QStringLiteral("task_file"), 2, &reserved, &failure))
            << failure.text().toStdString();
        ASSERT_EQ(reserved.size(), 2);
        EXPECT_GT(reserved.at(0), filesHandedOut);
        EXPECT_GT(reserved.at(1), reserved.at(0));
    }
    EXPECT_EQ(pgScalar(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability t JOIN tenant_corp c ON "
                                      "c.id = t.tenant_id WHERE c.corp_id = 'corp-new'"))
                  .toInt(),
              5);
    EXPECT_EQ(pgScalar(QStringLiteral("SELECT SUM(row_count) FROM supervision_log_cache_count")).toInt(), 1);

    // The node on its copy: engine postgresql, no database file.
    useTestDatabase(config);
    writeConfig();
    ASSERT_TRUE(proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("--port"), QString::number(proc.port())}) &&
                proc.waitForListening())
        << proc.stop().err.toStdString();
    const httptest::ApiReply health = httptest::apiCall(proc.port(), "GET", "/health", "", QString());
    EXPECT_EQ(health.status, 200) << health.raw;
    EXPECT_EQ(pgScalar(QStringLiteral("SELECT COUNT(*) FROM server_instance WHERE ended_at IS NULL")).toInt(), 1);
    const ProcessResult stopped = proc.stop();
    EXPECT_TRUE(stopped.finished && stopped.exitCode == 0) << stopped.err.toStdString();
}

struct Refusal {
    const char* name;
    const char* error;  // the start of the refusal's code on standard error
    std::function<void(const QString& dbPath, QSqlDatabase& pg, QJsonObject& config)> prepare;
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

const Refusal kRefusals[] = {
    {"TargetNotEmpty", "copy_target_not_empty:earlier",
     [](const QString&, QSqlDatabase& pg, QJsonObject&) {
         EXPECT_TRUE(QSqlQuery(pg).exec(QStringLiteral("CREATE TABLE earlier (id BIGINT)")));
     }},
    {"OlderSchema", "copy_source_schema_version:85:",
     [](const QString& dbPath, QSqlDatabase&, QJsonObject&) {
         TestSql sql(dbPath);
         QString err;
         sql.exec(QStringLiteral("UPDATE schema_version SET version = 85"), {}, &err);
         EXPECT_TRUE(err.isEmpty()) << err.toStdString();
     }},
    {"LiveInstance", "copy_source_node_running:SI-live",
     [](const QString& dbPath, QSqlDatabase&, QJsonObject&) {
         TestSql sql(dbPath);
         QString err;
         sql.exec(QStringLiteral("INSERT INTO server_instance(instance_id, node_id, host_id, host_name, pid, "
                                 "started_at, heartbeat_at) VALUES('SI-live', 'n', 'h', 'h', 1, "
                                 "CAST(strftime('%s','now') AS INTEGER), CAST(strftime('%s','now') AS INTEGER))"),
                  {}, &err);
         EXPECT_TRUE(err.isEmpty()) << err.toStdString();
     }},
    // SQLite keeps a blob in a text column; PostgreSQL's text would hold something else, and the check sees it.
    {"ValueTheTargetCannotHold", "copy_verify_failed:audit_event:digest",
     [](const QString& dbPath, QSqlDatabase&, QJsonObject&) {
         TestSql sql(dbPath);
         QString err;
         sql.exec(QStringLiteral("UPDATE audit_event SET details_json = X'7b7d' WHERE event_type = 'file.send'"), {},
                  &err);
         EXPECT_TRUE(err.isEmpty()) << err.toStdString();
     }},
    {"NoTargetNamed", "copy_target_connection_missing",
     [](const QString&, QSqlDatabase&, QJsonObject& config) {
         QJsonObject database = config.value("database").toObject();
         database.remove(QStringLiteral("postgresql"));
         config.insert(QStringLiteral("database"), database);
     }},
};

class CopyRefusalCase : public CopyToPostgresql, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CopyRefusalCase, IsRefusedAndWritesNothing)
{
    seedNode();
    GetParam().prepare(dbPath, pg, config);
    writeConfig();
    const int tablesBefore = postgresTableCount();
    const ProcessResult run = copy();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_GE(run.stderrCount(GetParam().error), 1) << run.err.toStdString();
    EXPECT_EQ(postgresTableCount(), tablesBefore);
}

INSTANTIATE_TEST_SUITE_P(Copy, CopyRefusalCase, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// While another process has the file open, the copy does not start: that process may be a server writing to it.
TEST_F(CopyToPostgresql, IsRefusedWhileTheFileIsOpenElsewhere)
{
    TestSql sql(dbPath);
    QString err;
    // A read leaves the connection holding the file's shared lock, as a server's idle connection does.
    ASSERT_TRUE(sql.exec(QStringLiteral("SELECT COUNT(*) FROM tenant_corp"), {}, &err).isValid()) << err.toStdString();
    const ProcessResult run = copy();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_GE(run.stderrCount("copy_source_in_use:"), 1) << run.err.toStdString();
    EXPECT_EQ(postgresTableCount(), 0);
}

}  // namespace
