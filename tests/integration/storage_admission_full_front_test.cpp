// Storage admission on a data volume that fills up, through the real front: once the volume is below its stop line
// the chunk's sub-request refuses the chunk with 507 and the volume's figures before nginx writes a byte of it, and
// once there is room again the same chunk is stored.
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

namespace storage_admission_full_front_test {

namespace
{

// Runs a server and an nginx front, creates a one-chunk task through that front, and sends the
// same PUT twice: with the data volume filled, then with the filler gone. A 128 MiB tmpfs is
// mounted over the data root before the server is configured, so whatever is stored there lands on
// a volume the test can fill. The create's answer drives the rest: its task and file ids form both
// the chunk's URL and its path on disk, and its reservation id goes out as a header with both
// PUTs.
constexpr qint64 kChunkSize = 64 * 1024;

// Sends one request on a new connection. The headers are pasted in just before Content-Length, so
// a non-empty value must consist of whole lines that end in CRLF. A failed connect, send or read
// returns a default Response, which the caller's status check has to catch.
httptest::Response send(quint16 port, const std::string& method, const std::string& target, const std::string& headers,
                        const QByteArray& body = {})
{
    httptest::Client c;
    const std::string head = method + " " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" + headers +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!c.connect("127.0.0.1", port) || !c.send(head + body.toStdString()))
        return {};
    // The answer to a HEAD may announce a length but has no body, so the reader has to know the
    // method.
    const auto r = c.read(method == "HEAD");
    return r ? *r : httptest::Response{};
}

TEST(StorageAdmissionFullFront, AChunkThatCannotFitIsRefusedByTheDecisionBeforeNginxWritesIt)
{
    httptest::ensureQtApp();
    zulvas_test::ServerProcess server;
    zulvas_test::NginxProcess front;
    // Goes first: the server's folders are removed once the volume over its data root is gone.
    zulvas_test::TmpfsMount volume;
    QString why;
    // Room for the create's reservation (it reserves at least a default chunk) above the stop line.
    if (!volume.mount(server.dataRoot(), 128 * 1024 * 1024, &why))
        GTEST_SKIP() << why.toStdString();
    // The database is kept under the work directory and not on the mounted data root, so that
    // filling the volume does not take away the room for the server's own rows.
    const QString dbDir = QDir(server.workDir()).filePath(QStringLiteral("database"));
    ASSERT_TRUE(QDir().mkpath(dbDir));
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server, [&dbDir](QJsonObject& c) {
        c.insert(QStringLiteral("dbPath"), dbDir + QStringLiteral("/zulvas.db"));
        // The file below is declared with this same size, so it is exactly one chunk, 000000.
        zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunkSize);
        zulvas_test::setConfigValue(c, QStringLiteral("storage.admissionEnabled"), true);
        // Of the 128 MiB mounted, 4 MiB lie below the stop line, which leaves about 124 MiB for
        // the create's reservation.
        zulvas_test::setConfigValue(c, QStringLiteral("storage.dataStopLineBytes"), 4 * 1024 * 1024);
        zulvas_test::setConfigValue(c, QStringLiteral("storage.systemStopLineBytes"), 1);
        zulvas_test::setConfigValue(c, QStringLiteral("storage.recoveryHysteresisBytes"), 1);
    });
    ASSERT_TRUE(init.failure.empty()) << init.failure;
    QString token;
    qint64 tenant = 0;
    {
        // The inner scope closes this connection before the server process starts on the same
        // database.
        zulvas_test::TestSql conn(init.dbPath);
        zulvas_test::OrgSeeder org(conn.db(), init.sessionPepper);
        tenant = org.tenant(init.corpId);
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
    zulvas_test::FrontProxySite site;
    site.listenPort = front.port();
    site.serverPort = server.port();
    site.dataRoot = server.dataRoot();
    // Without the bridge the client would see the refusal as a 401; the 507 and the JSON members
    // checked below depend on it.
    site.errorBridge = true;
    QString err;
    ASSERT_TRUE(front.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();

    const std::string bearer = "Authorization: Bearer " + token.toStdString() + "\r\n";
    // One arg call replaces both %1 markers, so totalSize and size are each 65536.
    const QByteArray create =
        QStringLiteral(R"({"recipients":["bob"],"subject":"Plans","dst":"bob","fileList":{"fileCnt":1,)"
                       R"("totalSize":%1,"fileList":[{"name":"plans.bin","size":%1,"hashScheme":"chunk-merkle-v1"}]}})")
            .arg(kChunkSize)
            .toUtf8();
    const httptest::Response created = send(front.port(), "POST", "/api/v2/transfers/outbound-transfers/create",
                                            bearer + "Content-Type: application/json\r\n", create);
    ASSERT_EQ(created.status, 200) << created.body;
    const QJsonObject data =
        QJsonDocument::fromJson(QByteArray::fromStdString(created.body)).object().value("data").toObject();
    const std::string taskId = data.value("taskId").toString().toStdString();
    // A missing key or an index past the end gives an undefined value in Qt's JSON classes, so an
    // unexpected answer ends in an empty id, not a crash.
    const std::string fileId = data.value("files").toArray().at(0).toObject().value("fileId").toString().toStdString();
    const std::string reservation =
        "X-Vyr-Storage-Reservation: " +
        data.value("storageReservation").toObject().value("reservationId").toString().toStdString() + "\r\n";
    const std::string chunkPath =
        "/file-channel/v1/task-upload/" + init.corpId.toStdString() + "/" + taskId + "/" + fileId + "/chunk/000000";
    // Each arg call fills the lowest markers left: the strings take %1 and %2, the numeric tenant
    // %3 in a call of its own, then the ids %4 and %5.
    const QString stored = QStringLiteral("%1/task/%2/tenant-%3/%4/%5/chunk/000000")
                               .arg(server.dataRoot(), init.nodeId)
                               .arg(tenant)
                               .arg(QString::fromStdString(taskId), QString::fromStdString(fileId));
    const QByteArray chunk = zulvas_test::patternBytes(kChunkSize, 3);

    // The volume fills up (someone else's files): the reservation the create made is there, the room is not.
    ASSERT_GT(volume.fill(), 0);
    const httptest::Response refused = send(front.port(), "PUT", chunkPath, bearer + reservation, chunk);
    EXPECT_EQ(refused.status, 507) << refused.body;
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(refused.body)).object();
    EXPECT_EQ(body.value("code").toString().toStdString(), "source_storage_space_insufficient") << refused.body;
    EXPECT_EQ(body.value("volumeRole").toString().toStdString(), "data") << refused.body;
    EXPECT_EQ(body.value("requiredBytes").toInteger(), kChunkSize) << refused.body;
    // How much a filled volume has left is not fixed, so the check is just that it is less than
    // the 65536 bytes asked for.
    EXPECT_LT(body.value("availableBytes").toInteger(), kChunkSize) << refused.body;
    EXPECT_TRUE(body.value("retryable").toBool()) << refused.body;
    EXPECT_FALSE(QFileInfo::exists(stored));
    // The decision refused it: nginx never tried to write the body.
    EXPECT_FALSE(front.errorLog().contains("No space left on device")) << front.errorLog().constData();

    // Room again: the same chunk is stored.
    ASSERT_TRUE(volume.removeFiller());
    // The reservation header is the one already refused: a refusal must not use the reservation
    // up.
    const httptest::Response again = send(front.port(), "PUT", chunkPath, bearer + reservation, chunk);
    EXPECT_EQ(again.status, 201) << again.body;
    EXPECT_EQ(zulvas_test::readWholeFile(stored), chunk);
    // Both processes stop here because the volume, declared last, is destroyed first and would
    // otherwise be taken away while they still run on it.
    front.stop();
    server.stop();
}

}  // namespace

}  // namespace storage_admission_full_front_test
