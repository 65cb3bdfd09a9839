// Storage refusals of chunk uploads through the real nginx front, with storage admission on: the sub-request
// refuses a chunk whose storage reservation is missing, someone else's, or cannot be renewed within the tenant's
// quota with a storage code (507), which it answers nginx as 401 because nginx turns any other refusal status into
// 500. A plain front passes that 401 on; a front with the error bridge gives the client the real 507 with the
// refusal's storage members. Nothing is stored for a refused chunk; a chunk under its own reservation is.
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_bytes.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace storage_front_test {

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kChunkSize;

// Shares one server and two nginx fronts, one plain and one with the error bridge, between the
// tests of the suite, and checks how a refused chunk looks through each. SetUpTestSuite configures
// the server, seeds the database, and then starts the server and the fronts; if a step fails it
// leaves the reason in failure_, which SetUp asserts on before a test body runs. createTask turns
// the create's answer into the URLs, disk paths and reservation id that the test uses, while
// scalar changes rows directly in the database of the running server.
class StorageFront : public ::testing::Test
{
  protected:
    // Stops at the first step that fails. All five shared objects are allocated before that can
    // happen, so SetUp can read failure_ and TearDownTestSuite has valid pointers after an early
    // return too.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        failure_ = new std::string;
        s_ = new State;
        server_ = new ServerProcess;
        plain_ = new NginxProcess;
        bridged_ = new NginxProcess;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*server_, [](QJsonObject& c) {
            zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunkSize);
            zulvas_test::setConfigValue(c, QStringLiteral("storage.admissionEnabled"), true);
            // Stop lines of one byte keep free disk space out of the picture, so that the refusals
            // below come from the reservation or from the tenant's quota.
            zulvas_test::setConfigValue(c, QStringLiteral("storage.dataStopLineBytes"), 1);
            zulvas_test::setConfigValue(c, QStringLiteral("storage.systemStopLineBytes"), 1);
            zulvas_test::setConfigValue(c, QStringLiteral("storage.recoveryHysteresisBytes"), 1);
        });
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        s_->dbPath = init.dbPath;
        s_->corpId = init.corpId;
        s_->nodeId = init.nodeId;
        {
            // The connection lives in this block and is closed before the server is started on the
            // same database.
            TestSql conn(s_->dbPath);
            OrgSeeder org(conn.db(), init.sessionPepper);
            s_->tenant = org.tenant(s_->corpId);
            const qint64 alice = org.user(s_->tenant, s_->corpId, QStringLiteral("alice"));
            org.user(s_->tenant, s_->corpId, QStringLiteral("bob"));
            org.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                    "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                    "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                     {s_->corpId, s_->tenant});
            s_->token = org.tenantSession(alice, s_->tenant, s_->corpId);
            if (!org.error().isEmpty()) {
                *failure_ = "seeding failed: " + org.error().toStdString();
                return;
            }
        }
        // There is no message to set here: startListening is handed failure_ to put its reason in.
        if (!zulvas_test::startListening(*server_, init.configPath, failure_))
            return;
        QString err;
        // The || stops at the first front that fails, so err holds that front's reason and is not
        // overwritten by the second.
        if (!plain_->start(zulvas_test::zulvasFrontProxySite(site(*plain_, false)), &err) ||
            !bridged_->start(zulvas_test::zulvasFrontProxySite(site(*bridged_, true)), &err))
            *failure_ = "nginx did not start: " + err.toStdString();
    }
    // The two fronts differ in port and bridge alone; both proxy to the same server and data root,
    // so a task created through one can be uploaded to through the other. The port is read before
    // the proxy starts, since start needs the finished configuration.
    static zulvas_test::FrontProxySite site(const NginxProcess& proxy, bool errorBridge)
    {
        zulvas_test::FrontProxySite site;
        site.listenPort = proxy.port();
        site.serverPort = server_->port();
        site.dataRoot = server_->dataRoot();
        site.errorBridge = errorBridge;
        return site;
    }
    // Takes the fronts down before the server they forward to.
    static void TearDownTestSuite()
    {
        delete bridged_;
        delete plain_;
        delete server_;
        delete failure_;
        delete s_;
    }
    // A fatal failure in SetUp keeps the test body from running, so a broken environment is
    // reported with its cause and not as a row of wrong statuses.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    // Runs one statement on a connection of its own, with the values bound to the ? marks in
    // order. The test also uses it for UPDATEs and then ignores the result.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(s_->dbPath);
        return conn.exec(sql, values);
    }
    // Opens a new connection for the request and returns a default Response if connecting, sending
    // or reading fails. Extra headers must be complete lines ending in CRLF, because they are
    // placed straight before Content-Length.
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

    // A task of alice's with one file of two chunks, created through the front; its chunk paths, where nginx stores
    // them, and the storage reservation the create granted.
    struct Upload {
        std::string taskId;
        std::string reservationId;
        std::string chunkPath[2];
        QString stored[2];
    };
    // Uses EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one. After a failed create it therefore goes on with
    // empty ids, which is why the test asserts on reservationId before using the result.
    static Upload createTask()
    {
        const QByteArray create =
            QStringLiteral(
                R"({"recipients":["bob"],"subject":"Plans","dst":"bob","fileList":{"fileCnt":1,)"
                R"("totalSize":%1,"fileList":[{"name":"plans.bin","size":%1,"hashScheme":"chunk-merkle-v1"}]}})")
                .arg(2 * kChunkSize)
                .toUtf8();
        const httptest::Response r = send(plain_->port(), "POST", "/api/v2/transfers/outbound-transfers/create",
                                          bearer() + "Content-Type: application/json\r\n", create);
        EXPECT_EQ(r.status, 200) << r.body;
        const QJsonObject data =
            QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("data").toObject();
        Upload u;
        u.taskId = data.value("taskId").toString().toStdString();
        u.reservationId = data.value("storageReservation").toObject().value("reservationId").toString().toStdString();
        const std::string fileId =
            data.value("files").toArray().at(0).toObject().value("fileId").toString().toStdString();
        for (int i = 0; i < 2; ++i) {
            // Six digits come out right for a single-digit index only: 0 gives 000000 and 1 gives
            // 000001.
            const std::string chunk = "00000" + std::to_string(i);
            u.chunkPath[i] = "/file-channel/v1/task-upload/" + s_->corpId.toStdString() + "/" + u.taskId + "/" +
                             fileId + "/chunk/" + chunk;
            u.stored[i] = QStringLiteral("%1/task/%2/tenant-%3/%4/%5/chunk/%6")
                              .arg(server_->dataRoot(), s_->nodeId)
                              .arg(s_->tenant)
                              .arg(QString::fromStdString(u.taskId), QString::fromStdString(fileId),
                                   QString::fromStdString(chunk));
        }
        return u;
    }
    static std::string reservation(const std::string& id)
    {
        return "X-Vyr-Storage-Reservation: " + id + "\r\n";
    }

    // Written by SetUpTestSuite and just read after that.
    struct State {
        QString dbPath, corpId, nodeId, token;
        qint64 tenant = 0;
    };
    static ServerProcess* server_;
    static NginxProcess* plain_;
    static NginxProcess* bridged_;
    static std::string* failure_;
    static State* s_;
};

// These stay null until SetUpTestSuite runs, so the static helpers that use them cannot be called
// earlier, for example while test parameters are being built.
ServerProcess* StorageFront::server_ = nullptr;
NginxProcess* StorageFront::plain_ = nullptr;
NginxProcess* StorageFront::bridged_ = nullptr;
std::string* StorageFront::failure_ = nullptr;
StorageFront::State* StorageFront::s_ = nullptr;

// The steps build on one another: chunk 0 is refused while its file does not exist yet, then
// stored, and then the same reservation is made to lapse for chunk 1.
TEST_F(StorageFront, StorageRefusalsReachTheClientAs401OrThroughTheBridgeAs507)
{
    const Upload u = createTask();
    ASSERT_FALSE(u.reservationId.empty());
    const QByteArray chunk = zulvas_test::patternBytes(kChunkSize, 1);

    struct Case {
        const char* name;
        std::string headers;
        const char* code;
        bool retryable;
    };
    // Empty headers leave the reservation header out altogether, which counts as retryable. Naming
    // a reservation other than the granted one is final.
    const Case cases[] = {
        {"no reservation named", "", "storage_metadata_unavailable", true},
        {"someone else's reservation", reservation("SRV" + std::string(32, '0')), "storage_reservation_owner_mismatch",
         false},
    };
    // Sending a case to both fronts in turn works because neither PUT may store the chunk, so the
    // second starts from the same state as the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httptest::Response r = send(plain_->port(), "PUT", u.chunkPath[0], bearer() + c.headers, chunk);
        EXPECT_EQ(r.status, 401) << r.body;
        r = send(bridged_->port(), "PUT", u.chunkPath[0], bearer() + c.headers, chunk);
        EXPECT_EQ(r.status, 507) << r.body;
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        EXPECT_EQ(body.value("code").toString(), QLatin1String(c.code)) << r.body;
        EXPECT_EQ(body.value("volumeRole").toString(), QStringLiteral("data")) << r.body;
        // The figure is the one chunk being sent, not the two-chunk file.
        EXPECT_EQ(body.value("requiredBytes").toInteger(), kChunkSize) << r.body;
        EXPECT_EQ(body.value("retryable").toBool(), c.retryable) << r.body;
        EXPECT_FALSE(QFileInfo::exists(u.stored[0]));
    }

    // Under its own reservation the chunk is stored exactly where the sub-request said.
    httptest::Response r = send(plain_->port(), "PUT", u.chunkPath[0], bearer() + reservation(u.reservationId), chunk);
    EXPECT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(zulvas_test::readWholeFile(u.stored[0]), chunk);

    // The reservation has lapsed and the tenant's quota no longer has room for a renewal: refused, nothing stored.
    scalar(QStringLiteral("UPDATE storage_reservation SET expires_at=1 WHERE reservation_id=?"),
           {QString::fromStdString(u.reservationId)});
    // The quota is cut after chunk 0 was accepted, so the header that worked a moment ago now
    // needs a renewal that does not fit into 1000 bytes.
    scalar(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=1000 WHERE tenant_id=?"), {s_->tenant});
    const QByteArray second = zulvas_test::patternBytes(kChunkSize, 2);
    r = send(plain_->port(), "PUT", u.chunkPath[1], bearer() + reservation(u.reservationId), second);
    EXPECT_EQ(r.status, 401) << r.body;
    r = send(bridged_->port(), "PUT", u.chunkPath[1], bearer() + reservation(u.reservationId), second);
    EXPECT_EQ(r.status, 507) << r.body;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    EXPECT_EQ(body.value("code").toString(), QStringLiteral("tenant_quota_exceeded")) << r.body;
    // The role names the limit that was hit: here the tenant's quota, where the cases above report
    // the data volume.
    EXPECT_EQ(body.value("volumeRole").toString(), QStringLiteral("tenant")) << r.body;
    // Final, because the quota itself is too small, and no other work that finishes would make
    // room.
    EXPECT_FALSE(body.value("retryable").toBool()) << r.body;
    EXPECT_FALSE(QFileInfo::exists(u.stored[1]));
    // Chunk 0 was stored before the quota was cut, and the refusal of its neighbour must leave it
    // as it was.
    EXPECT_EQ(zulvas_test::readWholeFile(u.stored[0]), chunk);
}

}  // namespace

}  // namespace storage_front_test
