// The real zulvas-drogon with storage admission on and stop lines of one byte: send-task creation writes the
// reservation rows and the state file, a lowered tenant quota answers 507 with the storage members, and the
// maintenance pass gives back the reservation of a task that failed. A file larger than the volume is refused by
// the create's reservation too.
#include "core/vyrn_storage_error.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <functional>

namespace storage_admission_server_test {

namespace {

using zulvas_test::OrgSeeder;
using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

TEST(StorageAdmissionServer, SendReservesQuotaRefusesAndMaintenanceReleases)
{
    httptest::ensureQtApp();
    ServerProcess proc;
    ASSERT_TRUE(proc.isValid());
    QJsonObject json = zulvas_test::minimalValidConfig(proc.dataRoot());
    zulvas_test::setConfigValue(json, QStringLiteral("maintenance.intervalSeconds"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.admissionEnabled"), true);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.systemStopLineBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.recoveryHysteresisBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), false);
    const QString dbPath = json.value("dbPath").toString();
    const QString corp = json.value("tenant").toObject().value("corpId").toString();
    const QByteArray pepper = json.value("auth").toObject().value("sessionPepper").toString().toUtf8();
    const QString configPath = QDir(proc.workDir()).filePath(QStringLiteral("config.json"));
    ASSERT_FALSE(zulvas_test::writeConfigJson(configPath, json).isEmpty());
    const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
    ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();

    QString token;
    qint64 tenant = 0;
    {
        TestSql conn(dbPath);
        OrgSeeder seed(conn.db(), pepper);
        tenant = seed.tenant(corp);
        const qint64 alice = seed.user(tenant, corp, QStringLiteral("alice"));
        seed.user(tenant, corp, QStringLiteral("bob"));
        seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                 "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                 "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                  {corp, tenant});
        token = seed.tenantSession(alice, tenant, corp);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    auto scalar = [&](const QString& sql, const QVariantList& values = {}) {
        TestSql conn(dbPath);
        return conn.exec(sql, values);
    };
    ASSERT_TRUE(proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("--port"), QString::number(proc.port())}));
    ASSERT_TRUE(proc.waitForListening());

    const std::string create =
        R"({"recipients":["bob"],"subject":"Plans","dst":"bob","fileList":{"fileCnt":1,"totalSize":10,)"
        R"("fileList":[{"name":"a.bin","size":10,"hashScheme":"chunk-merkle-v1"}]}})";
    auto r = httptest::apiCall(proc.port(), "POST", "/api/v2/transfers/outbound-transfers/create", create, token);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    const QString taskId = data.value("taskId").toString();
    const QJsonObject reservation = data.value("storageReservation").toObject();
    const QString id = reservation.value("reservationId").toString();
    EXPECT_TRUE(id.startsWith(QStringLiteral("SRV"))) << r.raw;
    EXPECT_EQ(reservation.value("grantedBytes").toInteger(), 67108884);
    EXPECT_EQ(reservation.value("volumes").toArray().size(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT storage_reservation_id FROM task WHERE task_id=?"), {taskId}).toString(), id);
    EXPECT_EQ(scalar(QStringLiteral("SELECT group_concat(volume_role || '/' || granted_bytes || '/' || reserved_inodes "
                                    "|| '/' || operation_type || '/' || owner_type || '/' || owner_key || '/' || "
                                    "idempotency_key || '/' || (expires_at - created_at)) FROM storage_reservation "
                                    "WHERE reservation_id=?"),
                     {id})
                  .toString(),
              QStringLiteral("data/67108884/5/send/task/%1/send:%1/86400").arg(taskId));
    QFile stateFile(QDir(proc.workDir()).filePath(QStringLiteral("storage-control-state.json")));
    ASSERT_TRUE(stateFile.open(QIODevice::ReadOnly));
    const QJsonObject volumes = QJsonDocument::fromJson(stateFile.readAll()).object().value("volumes").toObject();
    // The answer names the volume by the SHA-256 prefix of its stored key, never by its device and folder.
    const QString answeredKey = reservation.value("volumes").toArray().at(0).toObject().value("volumeKey").toString();
    EXPECT_EQ(r.raw.find("/dev/"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find(proc.workDir().toStdString()), std::string::npos) << r.raw;
    QStringList answeredAs;
    for (const QString& stored : volumes.keys()) {
        const QByteArray digest = QCryptographicHash::hash(stored.toUtf8(), QCryptographicHash::Sha256).toHex();
        if (QString::fromLatin1(digest.left(16)) == answeredKey)
            answeredAs.append(stored);
    }
    EXPECT_EQ(answeredAs.size(), 1) << answeredKey.toStdString();

    // The quota lowered so that the first send, still in flight, holds the room the next one needs: a refusal that
    // passes by itself, with when to ask again. A send is charged the bytes it stores (its chunks and final file,
    // 2 x 10), not the volume's margin.
    const qint64 tasks = scalar(QStringLiteral("SELECT COUNT(*) FROM task")).toLongLong();
    scalar(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=30 WHERE tenant_id=?"), {tenant});
    const std::string createRequest = "POST /api/v2/transfers/outbound-transfers/create HTTP/1.1\r\nHost: t\r\n"
                                      "Authorization: Bearer " + token.toStdString() + "\r\nContent-Length: " +
                                      std::to_string(create.size()) + "\r\n\r\n" + create;
    const auto held = httptest::roundTrip(proc.port(), createRequest);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->status, 507) << held->body;
    EXPECT_EQ(held->header("Retry-After"), "30") << held->body;
    const QJsonObject heldBody = QJsonDocument::fromJson(QByteArray::fromStdString(held->body)).object();
    EXPECT_EQ(heldBody.value("code").toString(), QStringLiteral("tenant_quota_exceeded")) << held->body;
    EXPECT_TRUE(heldBody.value("retryable").toBool()) << held->body;
    EXPECT_EQ(heldBody.value("retryAfterSeconds").toInt(), 30) << held->body;
    EXPECT_EQ(heldBody.value("message").toString(), storageHeldByWorkInFlightMessage()) << held->body;
    EXPECT_EQ(heldBody.value("requiredBytes").toInteger(), 20) << held->body;
    EXPECT_EQ(heldBody.value("availableBytes").toInteger(), 10) << held->body;

    // Lowered below what a send stores: final, 507 with the refusal's members, nothing written.
    scalar(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=15 WHERE tenant_id=?"), {tenant});
    r = httptest::apiCall(proc.port(), "POST", "/api/v2/transfers/outbound-transfers/create", create, token);
    EXPECT_EQ(r.status, 507) << r.raw;
    EXPECT_NE(r.raw.find("tenant_quota_exceeded"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"volumeRole\":\"tenant\""), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"requiredBytes\":20"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"retryable\":false"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"retryAfterSeconds\":0"), std::string::npos) << r.raw;
    // What fills the quota: nothing stored yet, the first send's live reservation; its administrator may raise it.
    EXPECT_NE(r.raw.find("\"quotaBytes\":15"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"storedBytes\":0"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"reservedBytes\":20"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"reservationCount\":1"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"quotaRaisedBy\":\"tenant_admin\""), std::string::npos) << r.raw;
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task")).toLongLong(), tasks);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")).toLongLong(), 1);

    // Room in the quota but a file far larger than the volume (6.1 TiB declared): the reservation refuses it on the
    // data volume, before a task, a manifest or a chunk exists.
    scalar(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=? WHERE tenant_id=?"),
           {qint64(1) << 60, tenant});
    const std::string huge =
        R"({"recipients":["bob"],"subject":"Huge","dst":"bob","fileList":{"fileCnt":1,"totalSize":6706817853849,)"
        R"("fileList":[{"name":"huge.bin","size":6706817853849,"hashScheme":"chunk-merkle-v1"}]}})";
    r = httptest::apiCall(proc.port(), "POST", "/api/v2/transfers/outbound-transfers/create", huge, token);
    EXPECT_EQ(r.status, 507) << r.raw;
    EXPECT_NE(r.raw.find("source_storage_space_insufficient"), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"volumeRole\":\"data\""), std::string::npos) << r.raw;
    EXPECT_NE(r.raw.find("\"retryable\":true"), std::string::npos) << r.raw;
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task")).toLongLong(), tasks);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")).toLongLong(), 1);

    // The task fails; the next maintenance pass releases its reservation.
    scalar(QStringLiteral("UPDATE task SET status='E', error_code='Disk Full:chunk 3' WHERE task_id=?"), {taskId});
    EXPECT_TRUE(waitUntil([&] {
        return scalar(QStringLiteral("SELECT release_reason FROM storage_reservation WHERE reservation_id=?"), {id})
                   .toString() == QLatin1String("reconciled_terminal_error:disk_full");
    })) << proc.stop().err.toStdString();
    const ProcessResult stopped = proc.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
}

}  // namespace

}  // namespace storage_admission_server_test
