// The server with its database on a volume that runs out of space (a small tmpfs): a write the database cannot take
// is answered 507 with the database volume's storage code and no SQLite text, the liveness routes say that the node
// cannot write, and once there is room the next request goes through at once.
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

using zulvas_test::ServerProcess;

// 8 MiB has to hold the initialised database, the seeded rows and the first create, yet be quick
// to fill.
constexpr qint64 kVolumeBytes = 8 * 1024 * 1024;

// Gives each test a running server whose database directory is a small tmpfs. SetUp mounts it,
// initialises and seeds the database, then starts the server; tests send requests through create()
// and call(), and may open dbPath_ beside the running server. A failed ASSERT or a skip in SetUp
// keeps the test body from running, but TearDown still runs.
class DatabaseFullServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        const QString dbDir = QDir(server_.workDir()).filePath(QStringLiteral("database"));
        ASSERT_TRUE(QDir().mkpath(dbDir));
        QString why;
        // Must come before the config is initialised: a mount hides what the directory already
        // holds, so a database made earlier would be out of reach.
        if (!volume_.mount(dbDir, kVolumeBytes, &why))
            GTEST_SKIP() << why.toStdString();
        const zulvas_test::InitializedConfig init =
            zulvas_test::initializeMinimalConfig(server_, [&dbDir](QJsonObject& c) {
                c.insert(QStringLiteral("dbPath"), dbDir + QStringLiteral("/zulvas.db"));
            });
        ASSERT_TRUE(init.failure.empty()) << init.failure;
        dbPath_ = init.dbPath;
        corpId_ = init.corpId;
        {
            zulvas_test::TestSql conn(dbPath_);
            zulvas_test::OrgSeeder org(conn.db(), init.sessionPepper);
            const qint64 tenant = org.tenant(corpId_);
            const qint64 alice = org.user(tenant, corpId_, QStringLiteral("alice"));
            org.user(tenant, corpId_, QStringLiteral("bob"));
            org.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                    "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                    "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                     {corpId_, tenant});
            token_ = org.tenantSession(alice, tenant, corpId_);
            ASSERT_TRUE(org.error().isEmpty()) << org.error().toStdString();
        }
        std::string failure;
        ASSERT_TRUE(zulvas_test::startListening(server_, init.configPath, &failure)) << failure;
    }
    void TearDown() override
    {
        // The server lets go of the database before its volume goes.
        server_.stop();
        volume_.unmount();
    }

    // Sends one request on a connection of its own. A failed connect, send or read gives an empty
    // Response instead of a test failure, so callers have to check the status. The headers
    // argument is empty or ends in CRLF, because Content-Length follows it directly.
    httptest::Response call(const std::string& method, const std::string& target, const std::string& headers,
                            const std::string& body = {})
    {
        httptest::Client c;
        const std::string head = method + " " + target + " HTTP/1.1\r\nHost: zulvas\r\nConnection: close\r\n" +
                                 headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!c.connect("127.0.0.1", server_.port()) || !c.send(head + body))
            return {};
        // An answer to HEAD has no body even if it names a length, so the reader must know the
        // method.
        const auto r = c.read(method == "HEAD");
        return r ? *r : httptest::Response{};
    }
    // The number goes only into the subject, for instance "Plans 2"; otherwise the requests are
    // equal, so a different answer comes from the state of the volume.
    httptest::Response create(int n)
    {
        const std::string body =
            R"({"recipients":["bob"],"subject":"Plans )" + std::to_string(n) +
            R"(","dst":"bob","fileList":{"fileCnt":1,"totalSize":4096,"fileList":[{"name":"plans.bin","size":4096,)"
            R"("hashScheme":"chunk-merkle-v1"}]}})";
        return call("POST", "/api/v2/transfers/outbound-transfers/create",
                    "Authorization: Bearer " + token_.toStdString() + "\r\nContent-Type: application/json\r\n", body);
    }
    // A body that is not a JSON object gives an empty object, and the comparisons on its fields
    // then fail without a crash.
    static QJsonObject json(const httptest::Response& r)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    }

    ServerProcess server_;
    zulvas_test::TmpfsMount volume_;
    QString dbPath_, corpId_, token_;
};

TEST_F(DatabaseFullServer, AFullDatabaseVolumeIsAStorageRefusalThatEndsWithTheNextRequestOnceThereIsRoom)
{
    // Shows that the session, the recipient and the request are good, so that the later refusals
    // can be put down to the full volume.
    ASSERT_EQ(create(1).status, 200);
    const QJsonObject healthy = json(call("GET", "/health", ""));
    EXPECT_FALSE(healthy.value("data").toObject().contains("writable"));

    // The log starts afresh, so that the next commits need pages the full volume no longer has.
    {
        zulvas_test::TestSql conn(dbPath_);
        // TRUNCATE moves the logged pages into the database file and cuts the log to zero bytes.
        // Space the log already owned could otherwise be written again, and a commit would succeed
        // on a full volume.
        conn.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    ASSERT_GT(volume_.fill(), 0);

    // Several creates: each must be refused as storage, none as a database error.
    for (int n = 2; n < 5; ++n) {
        SCOPED_TRACE(n);
        const httptest::Response refused = create(n);
        EXPECT_EQ(refused.status, 507) << refused.body;
        const QJsonObject body = json(refused);
        EXPECT_EQ(body.value("err").toString().toStdString(), "storage_metadata_unavailable") << refused.body;
        EXPECT_EQ(body.value("code").toString().toStdString(), "storage_metadata_unavailable") << refused.body;
        EXPECT_EQ(body.value("volumeRole").toString().toStdString(), "database") << refused.body;
        EXPECT_TRUE(body.value("retryable").toBool()) << refused.body;
        EXPECT_TRUE(body.contains("requiredBytes") && body.contains("availableBytes")) << refused.body;
        // The search is case-sensitive, hence both spellings of SQLite. The slash stands for a
        // path, and "disk is full" is part of SQLite's own message.
        for (const char* text : {"disk is full", "sqlite", "SQLite", "_failed", "/"})
            EXPECT_EQ(refused.body.find(text), std::string::npos) << text << " in " << refused.body;
    }

    // The liveness routes still answer 200, and say that the node cannot write.
    for (const char* path : {"/health", "/api/health"}) {
        SCOPED_TRACE(path);
        const httptest::Response health = call("GET", path, "");
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.header("X-Vyr-Storage-Writable"), "false");
        const QJsonObject data = json(health).value("data").toObject();
        EXPECT_EQ(data.value("status").toString().toStdString(), "ok");
        EXPECT_EQ(data.value("protocol").toString().toStdString(), "vyr-liveness-v2");
        // Compared with QJsonValue(false) and not read with toBool(), which would also give false
        // for a missing field.
        EXPECT_EQ(data.value("writable"), QJsonValue(false)) << health.body;
        const QJsonObject blocked = data.value("storageBlocked").toObject();
        EXPECT_EQ(blocked.value("code").toString().toStdString(), "storage_metadata_unavailable") << health.body;
        EXPECT_EQ(blocked.value("volumeRole").toString().toStdString(), "database") << health.body;
        // A missing "since" reads as 0 and fails here.
        EXPECT_GT(blocked.value("since").toInteger(), 0) << health.body;
    }

    // Room again: the very next request goes through, and the liveness routes say nothing more.
    ASSERT_TRUE(volume_.removeFiller());
    // Nothing waits or restarts between freeing the space and this request, so a server that held
    // on to its blocked state would fail here.
    const httptest::Response again = create(5);
    EXPECT_EQ(again.status, 200) << again.body;
    const httptest::Response health = call("GET", "/health", "");
    EXPECT_TRUE(health.header("X-Vyr-Storage-Writable").empty());
    EXPECT_FALSE(json(health).value("data").toObject().contains("writable")) << health.body;
    {
        zulvas_test::TestSql conn(dbPath_);
        EXPECT_EQ(conn.exec(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
        // Creates 1 and 5 are the two rows; the refused ones, 2 to 4, must have left none behind.
        EXPECT_EQ(conn.exec(QStringLiteral("SELECT COUNT(*) FROM task")).toInt(), 2);
    }
}

}  // namespace
