// A chunk that nginx itself cannot store, through the real front: the sub-request granted it, and then the folder of
// nginx's client bodies or the chunk's own folder is full. The client gets 507 with the storage code in X-Vyr-Error
// and the storage envelope, with or without the error bridge, and nothing is stored; once there is room the same PUT
// is stored. Refusals the server answered keep their own status: a denied chunk is still 403.
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_bytes.h"
#include "support/test_sql.h"
#include "support/tmpfs_mount.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace storage_full_front_test {

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TmpfsMount;

// Makes nginx's own write fail by mounting a 16 KiB tmpfs over one folder and sending a 64 KiB
// chunk that needs it. One server and two fronts, with and without the error bridge, serve the
// whole suite, while each test creates its own task. One test expects the storage refusal and then
// repeats the PUT after the mount is gone; the other keeps the mount in place and expects the
// server's own refusals to come through unchanged. The PUTs carry no reservation header.
constexpr qint64 kChunkSize = 64 * 1024;
// Smaller than one chunk: a chunk cannot be written into it.
constexpr qint64 kFullBytes = 16 * 1024;

// Setup problems are collected in failure_ and reported by SetUp ahead of each test. The tests
// share processes and sessions but no uploads, so a chunk stored by one cannot be in the way of
// another.
class StorageFullFront : public ::testing::Test
{
  protected:
    // Allocates the shared objects first and then returns at the first step that fails, so SetUp
    // and TearDownTestSuite find valid pointers whatever happened.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        failure_ = new std::string;
        s_ = new State;
        server_ = new ServerProcess;
        plain_ = new NginxProcess;
        bridged_ = new NginxProcess;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*server_, [](QJsonObject& c) {
            // The chunk size has to stay above kFullBytes, or a chunk would fit into the small
            // mount and no write would fail.
            zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunkSize);
        });
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        s_->corpId = init.corpId;
        s_->nodeId = init.nodeId;
        {
            // Closed at the end of this block, before the server starts on the database.
            zulvas_test::TestSql conn(init.dbPath);
            OrgSeeder org(conn.db(), init.sessionPepper);
            s_->tenant = org.tenant(s_->corpId);
            const qint64 alice = org.user(s_->tenant, s_->corpId, QStringLiteral("alice"));
            // Bob is the recipient of the tasks and also gets a session of his own, which the
            // second test uses to upload to a task that is not his.
            const qint64 bob = org.user(s_->tenant, s_->corpId, QStringLiteral("bob"));
            org.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                    "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                    "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                     {s_->corpId, s_->tenant});
            s_->token = org.tenantSession(alice, s_->tenant, s_->corpId);
            s_->bobToken = org.tenantSession(bob, s_->tenant, s_->corpId);
            if (!org.error().isEmpty()) {
                *failure_ = "seeding failed: " + org.error().toStdString();
                return;
            }
        }
        if (!zulvas_test::startListening(*server_, init.configPath, failure_))
            return;
        QString err;
        // Both fronts must be up. If the plain one fails, the bridged one is not tried and err
        // still holds the first reason.
        if (!plain_->start(zulvas_test::zulvasFrontProxySite(site(*plain_, false)), &err) ||
            !bridged_->start(zulvas_test::zulvasFrontProxySite(site(*bridged_, true)), &err))
            *failure_ = "nginx did not start: " + err.toStdString();
    }
    // Points a front at the shared server and data root; the listening port and the bridge are all
    // that sets the two apart.
    static zulvas_test::FrontProxySite site(const NginxProcess& proxy, bool errorBridge)
    {
        zulvas_test::FrontProxySite site;
        site.listenPort = proxy.port();
        site.serverPort = server_->port();
        site.dataRoot = server_->dataRoot();
        site.errorBridge = errorBridge;
        return site;
    }
    // Deletes the fronts before the server behind them.
    static void TearDownTestSuite()
    {
        delete bridged_;
        delete plain_;
        delete server_;
        delete failure_;
        delete s_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    // One request on one connection. A connect, send or read that fails gives a default Response,
    // so the expectation on the status is what shows it.
    static httptest::Response send(quint16 port, const std::string& method, const std::string& target,
                                   const std::string& headers, const QByteArray& body = {})
    {
        httptest::Client c;
        const std::string head = method + " " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" + headers +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!c.connect("127.0.0.1", port) || !c.send(head + body.toStdString()))
            return {};
        const auto r = c.read(method == "HEAD");
        return r ? *r : httptest::Response{};
    }
    static std::string bearer()
    {
        return "Authorization: Bearer " + s_->token.toStdString() + "\r\n";
    }

    // A task of alice's with one file of `chunks` chunks; each chunk's URL and where nginx stores it.
    struct Upload {
        std::vector<std::string> chunkPath;
        std::vector<QString> stored;
    };
    // Declares a file of exactly that many full chunks, so 4 gives 262144 bytes. The chunk names
    // are six digits long just for indexes 0 to 9, so the count must not go above 10. A failed
    // create is reported but does not stop the function, and the paths then contain empty ids.
    static Upload createTask(int chunks)
    {
        const QByteArray create =
            QStringLiteral(
                R"({"recipients":["bob"],"subject":"Plans","dst":"bob","fileList":{"fileCnt":1,)"
                R"("totalSize":%1,"fileList":[{"name":"plans.bin","size":%1,"hashScheme":"chunk-merkle-v1"}]}})")
                .arg(chunks * kChunkSize)
                .toUtf8();
        const httptest::Response r = send(plain_->port(), "POST", "/api/v2/transfers/outbound-transfers/create",
                                          bearer() + "Content-Type: application/json\r\n", create);
        EXPECT_EQ(r.status, 200) << r.body;
        const QJsonObject data =
            QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("data").toObject();
        const std::string taskId = data.value("taskId").toString().toStdString();
        const std::string fileId =
            data.value("files").toArray().at(0).toObject().value("fileId").toString().toStdString();
        Upload u;
        for (int i = 0; i < chunks; ++i) {
            const std::string chunk = "00000" + std::to_string(i);
            u.chunkPath.push_back("/file-channel/v1/task-upload/" + s_->corpId.toStdString() + "/" + taskId + "/" +
                                  fileId + "/chunk/" + chunk);
            u.stored.push_back(QStringLiteral("%1/task/%2/tenant-%3/%4/%5/chunk/%6")
                                   .arg(server_->dataRoot(), s_->nodeId)
                                   .arg(s_->tenant)
                                   .arg(QString::fromStdString(taskId), QString::fromStdString(fileId),
                                        QString::fromStdString(chunk)));
        }
        return u;
    }

    // Checks one refusal in the status, the headers and the JSON body, with EXPECTs so that a
    // single run shows all the mismatches. It has to be called while the small mount is still up,
    // since the last check looks for the chunk at its path at that moment.
    static void expectNotStored(const httptest::Response& r, const QString& stored)
    {
        EXPECT_EQ(r.status, 507) << r.statusLine << "\n" << r.body;
        EXPECT_EQ(r.header("X-Vyr-Error"), "source_storage_space_insufficient");
        EXPECT_EQ(r.header("X-Vyr-Storage-Volume-Role"), "data");
        EXPECT_NE(r.header("Content-Type").find("application/json"), std::string::npos) << r.header("Content-Type");
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        EXPECT_EQ(body.value("err").toString().toStdString(), "source_storage_space_insufficient") << r.body;
        EXPECT_EQ(body.value("code").toString().toStdString(), "source_storage_space_insufficient") << r.body;
        EXPECT_EQ(body.value("volumeRole").toString().toStdString(), "data") << r.body;
        EXPECT_EQ(body.value("requiredBytes").toInteger(), kChunkSize) << r.body;
        // Just its presence is checked, as the free space depends on which folder was full and
        // what was left in it.
        EXPECT_TRUE(body.contains("availableBytes")) << r.body;
        EXPECT_TRUE(body.value("retryable").toBool()) << r.body;
        EXPECT_FALSE(body.value("message").toString().isEmpty()) << r.body;
        EXPECT_FALSE(QFileInfo::exists(stored)) << stored.toStdString();
    }

    struct State {
        QString corpId, nodeId, token, bobToken;
        qint64 tenant = 0;
    };
    static ServerProcess* server_;
    static NginxProcess* plain_;
    static NginxProcess* bridged_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* StorageFullFront::server_ = nullptr;
NginxProcess* StorageFullFront::plain_ = nullptr;
NginxProcess* StorageFullFront::bridged_ = nullptr;
std::string* StorageFullFront::failure_ = nullptr;
StorageFullFront::State* StorageFullFront::s_ = nullptr;

// Covers both full folders with both fronts. Each case has a chunk of its own, because the case
// ends by storing it and a later case must start with nothing at its path.
TEST_F(StorageFullFront, AChunkNginxCannotWriteIsAStorageRefusalWithOrWithoutTheBridge)
{
    const Upload u = createTask(4);
    ASSERT_EQ(u.chunkPath.size(), 4u);
    // The four chunks lie in the same folder, so the parent of the first one serves for all the
    // cases.
    const QString chunkDir = QFileInfo(u.stored[0]).absolutePath();
    // The small volume is mounted over this folder, so it must exist once the task has been
    // created, before a chunk arrives.
    ASSERT_TRUE(QFileInfo(chunkDir).isDir()) << chunkDir.toStdString();

    struct Case {
        const char* name;
        bool bodyFolderFull; // else the chunk's own folder is full
        bool bridge;
        int chunk;
    };
    const Case cases[] = {
        {"nginx's body folder full, error bridge", true, true, 0},
        {"nginx's body folder full, no bridge", true, false, 1},
        {"chunk folder full, error bridge", false, true, 2},
        {"chunk folder full, no bridge", false, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NginxProcess& front = c.bridge ? *bridged_ : *plain_;
        // A different seed for each case ties the stored file to the PUT of that case.
        const QByteArray bytes = zulvas_test::patternBytes(kChunkSize, c.chunk + 1);
        {
            // The mount lasts as long as this block. Its end brings the real folder back, which
            // gives the PUT below its room.
            TmpfsMount full;
            QString why;
            // The chunk location keeps its bodies in the data root's incoming folder, not in nginx's own.
            const QString dir = c.bodyFolderFull ? server_->dataRoot() + QStringLiteral("/incoming") : chunkDir;
            // Skipping returns from the test, so the remaining cases are not run either.
            if (!full.mount(dir, kFullBytes, &why))
                GTEST_SKIP() << why.toStdString();
            expectNotStored(send(front.port(), "PUT", u.chunkPath[c.chunk], bearer(), bytes), u.stored[c.chunk]);
        }
        // Room again: the same PUT is stored.
        const httptest::Response again = send(front.port(), "PUT", u.chunkPath[c.chunk], bearer(), bytes);
        EXPECT_EQ(again.status, 201) << again.body;
        EXPECT_EQ(zulvas_test::readWholeFile(u.stored[c.chunk]), bytes);
    }
    // nginx logged the failed write itself, with its errno.
    EXPECT_TRUE(bridged_->errorLog().contains("(28: No space left on device)")) << bridged_->errorLog().constData();
}

// The chunk's folder is full for the whole test, so an upload that got as far as the write would
// fail there. A 401 or 403 therefore shows that the server's decision came first and was not
// replaced by the storage answer.
TEST_F(StorageFullFront, ARefusalTheServerAnsweredKeepsItsStatusWhileTheVolumeIsFull)
{
    const Upload u = createTask(1);
    const QByteArray bytes = zulvas_test::patternBytes(kChunkSize, 9);
    TmpfsMount full;
    QString why;
    if (!full.mount(QFileInfo(u.stored[0]).absolutePath(), kFullBytes, &why))
        GTEST_SKIP() << why.toStdString();
    struct Case {
        const char* name;
        std::string headers;
        int bridged;
        int plain; // nginx passes 401 and 403 only, and the server's answer to it is 403 for every other refusal
    };
    // The fronts differ in the second case: without a session the bridge gives the client the 401,
    // while the plain front shows 403.
    const Case cases[] = {
        {"someone else's task", "Authorization: Bearer " + s_->bobToken.toStdString() + "\r\n", 403, 403},
        {"no session", "", 401, 403},
    };
    for (const Case& c : cases) {
        for (const bool bridge : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (bridge ? ", error bridge" : ", no bridge"));
            const httptest::Response r =
                send((bridge ? *bridged_ : *plain_).port(), "PUT", u.chunkPath[0], c.headers, bytes);
            EXPECT_EQ(r.status, bridge ? c.bridged : c.plain) << r.body;
            EXPECT_NE(r.header("X-Vyr-Error"), "source_storage_space_insufficient");
            // The storage envelope has this word in its code, so finding it would mean that the
            // wrong answer was put in place of the server's.
            EXPECT_EQ(r.body.find("storage"), std::string::npos) << r.body;
            EXPECT_FALSE(QFileInfo::exists(u.stored[0]));
        }
    }
}

}  // namespace

}  // namespace storage_full_front_test
