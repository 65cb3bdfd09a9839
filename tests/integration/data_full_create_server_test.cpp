// A create on a data volume that has no file node left for the task's folders: the task is cancelled and the answer
// keeps its code and status, 500 "chunk_dir_create_failed", but never the server path the folder would have had;
// the log keeps the whole text.
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "support/tmpfs_mount.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace
{

// Runs one create against a real server whose data root is a tmpfs with no file nodes left, then
// follows the failure into the answer, the task row and the log. The order of the steps carries
// the test: the volume is mounted before the config is initialised, the accounts are seeded before
// the server starts, and the nodes are used up only once it listens, so that start-up still finds
// room. Where the tmpfs cannot be mounted the test is skipped.
TEST(DataFullCreateServer, AFolderThatCannotBeMadeIsAnsweredWithoutItsPath)
{
    httptest::ensureQtApp();
    zulvas_test::ServerProcess server;
    // Goes first: the server's folders are removed once the volume over its data root is gone.
    zulvas_test::TmpfsMount volume;
    QString why;
    if (!volume.mount(server.dataRoot(), 64 * 1024 * 1024, &why, 4096))
        GTEST_SKIP() << why.toStdString();
    // The database lies under the work directory and not the data root, so the server can still
    // write the task row and its cancelled status when the data volume takes no new file.
    const QString dbDir = QDir(server.workDir()).filePath(QStringLiteral("database"));
    ASSERT_TRUE(QDir().mkpath(dbDir));
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server, [&dbDir](QJsonObject& c) {
        c.insert(QStringLiteral("dbPath"), dbDir + QStringLiteral("/zulvas.db"));
    });
    ASSERT_TRUE(init.failure.empty()) << init.failure;
    QString token;
    {
        // The block closes this connection before the server opens the same database.
        zulvas_test::TestSql conn(init.dbPath);
        zulvas_test::OrgSeeder org(conn.db(), init.sessionPepper);
        const qint64 tenant = org.tenant(init.corpId);
        const qint64 alice = org.user(tenant, init.corpId, QStringLiteral("alice"));
        org.user(tenant, init.corpId, QStringLiteral("bob"));
        org.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                 {init.corpId, tenant});
        token = org.tenantSession(alice, tenant, init.corpId);
        ASSERT_TRUE(org.error().isEmpty()) << org.error().toStdString();
    }
    std::string failure;
    ASSERT_TRUE(zulvas_test::startListening(server, init.configPath, &failure)) << failure;
    // ASSERT, because with no node taken the create below could succeed and the remaining checks
    // would mean nothing.
    ASSERT_GT(volume.fillInodes(), 0);

    const std::string body =
        R"({"recipients":["bob"],"subject":"Plans","dst":"bob","fileList":{"fileCnt":1,"totalSize":4096,)"
        R"("fileList":[{"name":"plans.bin","size":4096,"hashScheme":"chunk-merkle-v1"}]}})";
    httptest::Client c;
    const std::string head = "POST /api/v2/transfers/outbound-transfers/create HTTP/1.1\r\nHost: zulvas\r\n"
                             "Connection: close\r\nAuthorization: Bearer " + token.toStdString() +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n";
    ASSERT_TRUE(c.connect("127.0.0.1", server.port()) && c.send(head + body));
    const auto r = c.read(false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object().value("err").toString().toStdString(),
              "chunk_dir_create_failed")
        << r->body;
    // Stricter than the next check: one slash anywhere fails, so a relative path, or one written
    // with JSON's escaped slashes, is caught too.
    EXPECT_EQ(r->body.find('/'), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find(server.dataRoot().toStdString()), std::string::npos) << r->body;
    {
        zulvas_test::TestSql conn(init.dbPath);
        // group_concat joins the status of the task rows, so "C" also proves that there is a
        // single one; two cancelled tasks would give "C,C".
        EXPECT_EQ(conn.exec(QStringLiteral("SELECT group_concat(status) FROM task")).toString().toStdString(), "C");
    }
    // Stopped before the logs are read, so that they are complete.
    const zulvas_test::ProcessResult ended = server.stop();
    QByteArray logged = ended.err;
    QDir logs(server.logDir());
    // Standard error and the log files are searched as one text, so it does not matter which of
    // them took the message.
    for (const QString& name : logs.entryList(QDir::Files)) {
        QFile f(logs.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            logged += f.readAll();
    }
    EXPECT_TRUE(logged.contains(QByteArrayLiteral("chunk_dir_create_failed:") + server.dataRoot().toUtf8()))
        << logged.right(2000).constData();
}

}  // namespace
