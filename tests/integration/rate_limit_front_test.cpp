// Rate limits end to end: the real zulvas-drogon behind a real nginx configured as the deployment notes describe
// (refusals through the error bridge, downloads at the granted rate, completion events and completion markers).
// A request-count rule refuses the second download sub-request with 429 and its wait, to the client and to the
// proxy; a byte rule puts every transfer under a lease that the proxy's completion event releases; a second
// transfer while a lease is active is told to wait, whether or not the lease's worker process still runs, until
// the lease expires; and a lease whose completion event never arrived is ended by the marker nginx wrote for it.
#include "core/vyrn_config.h"
#include "storage/vyrn_content_ledger.h"
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_bytes.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <string>
#include <unistd.h>

namespace rate_limit_front_test {

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kChunkSize;
constexpr qint64 kRate = 67108864;  // a 4 KiB transfer books 1 ms of a schedule: sequential transfers never queue
const std::string kFileChannel = "/internal/nginx/v1/auth/file-channel";

class RateLimitFront : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        failure_ = new std::string;
        s_ = new State;
        server_ = new ServerProcess;
        nginx_ = new NginxProcess;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*server_, [](QJsonObject& c) {
            zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunkSize);
        });
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        s_->dbPath = init.dbPath;
        s_->corpId = init.corpId;
        s_->nodeId = init.nodeId;
        if (!seed(init.sessionPepper))
            return;
        if (!zulvas_test::startListening(*server_, init.configPath, failure_))
            return;
        QString err;
        if (!nginx_->start(zulvas_test::zulvasFrontProxySite(site(*nginx_)), &err))
            *failure_ = "nginx did not start: " + err.toStdString();
    }
    static zulvas_test::FrontProxySite site(const NginxProcess& proxy)
    {
        zulvas_test::FrontProxySite site;
        site.listenPort = proxy.port();
        site.serverPort = server_->port();
        site.dataRoot = server_->dataRoot();
        site.errorBridge = true;
        return site;
    }
    // Alice and bob; a finished task from alice to bob with one plain file and its clean scan, which alice downloads.
    static bool seed(const QByteArray& pepper)
    {
        TestSql conn(s_->dbPath);
        OrgSeeder org(conn.db(), pepper);
        s_->tenant = org.tenant(s_->corpId);
        const qint64 alice = org.user(s_->tenant, s_->corpId, QStringLiteral("alice"));
        org.user(s_->tenant, s_->corpId, QStringLiteral("bob"));
        s_->token = org.tenantSession(alice, s_->tenant, s_->corpId);
        org.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise','default',"
                                "'[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                 {s_->corpId, s_->tenant});
        s_->content = zulvas_test::patternBytes(kChunkSize, 1);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 taskPk =
            org.exec(QStringLiteral(
                         "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                         "creator_user_id, src_user, "
                         "dst_user, status, approval_status, incomplete_upload_days, pending_approval_file_days, "
                         "completed_file_days, created_at, updated_at) VALUES('T-DL', ?, ?, ?, ?, ?, ?, 'alice', "
                         "'bob', 'F', "
                         "'approved', 1, 7, 7, ?, ?)"),
                     {s_->corpId, s_->tenant, s_->nodeId, s_->nodeId, s_->nodeId, alice, now, now})
                .toLongLong();
        const qint64 filePk = org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, "
                                                      "sha256_server, chunk_size, chunk_cnt, chunk_bitmap, "
                                                      "stage, status, created_at, updated_at) VALUES(?, 'F1', "
                                                      "'plan.bin', ?, '', ?, 1, x'01', 'U', 'F', ?, ?)"),
                                       {taskPk, s_->content.size(), kChunkSize, now, now})
                                  .toLongLong();
        org.exec(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                                "ordinal, created_at) VALUES(?, ?, ?, 'T-DL', 'bob', ?, 0, ?)"),
                 {taskPk, s_->corpId, s_->tenant, s_->nodeId, now});
        const QString dir =
            QStringLiteral("%1/task/%2/tenant-%3/T-DL/F1").arg(server_->dataRoot(), s_->nodeId).arg(s_->tenant);
        QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/final"));
        if (!f.open(QIODevice::WriteOnly) || f.write(s_->content) != s_->content.size()) {
            *failure_ = "could not write the task file";
            return false;
        }
        f.close();
        // Its content object now, not when the server's first background pass would register it.
        VyrnConfig config;
        config.nodeId = s_->nodeId;
        config.dataRoot = server_->dataRoot();
        config.dbPath = s_->dbPath;
        QString err;
        if (!VyrnContentLedgerService(config, conn.db()).registerTaskFileContent(taskPk, filePk, &err)) {
            *failure_ = "content registration failed: " + err.toStdString();
            return false;
        }
        org.exec(QStringLiteral(
                     "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                     "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
                     "scan_started_at, scan_finished_at, updated_at) VALUES(?, ?, 'task_file', ?, ?, ?, ?, '', "
                     "'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {s_->corpId, s_->tenant, QString::number(filePk), taskPk, filePk, s_->content.size()});
        if (!org.error().isEmpty()) {
            *failure_ = "seeding failed: " + org.error().toStdString();
            return false;
        }
        return true;
    }
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete server_;
        delete failure_;
        delete s_;
    }
    // Every test starts without rules, counters, schedules or active leases.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        for (const char* sql :
             {"DELETE FROM rate_limit_policy", "DELETE FROM rate_limit_bucket", "DELETE FROM rate_limit_schedule",
              "UPDATE rate_limit_transfer_lease SET state='released', release_reason='test_reset' "
              "WHERE state='active'"})
            scalar(QString::fromLatin1(sql));
    }

    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(s_->dbPath);
        return conn.exec(sql, values);
    }
    static void rule(const QString& id, const QString& direction, const QString& metric, qint64 limit, qint64 window)
    {
        scalar(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, metric, "
                              "limit_value, window_seconds, limit_bytes_per_sec, created_at, updated_at) "
                              "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1)"),
               {s_->corpId, s_->tenant, id, id, direction, metric, limit, window,
                metric == QLatin1String("bytes") ? QVariant(limit / window) : QVariant()});
    }
    // Waits (bounded by a deadline, not measured) until the query answers `expected`.
    static QString waitFor(const QString& sql, const QVariantList& values, const QString& expected)
    {
        QElapsedTimer t;
        t.start();
        QString seen;
        do {
            seen = scalar(sql, values).toString();
            if (seen == expected)
                break;
            QThread::msleep(20);
        } while (t.elapsed() < 15000);
        return seen;
    }
    static QString leaseState(const QString& leaseId)
    {
        return scalar(QStringLiteral("SELECT state || '|' || COALESCE(release_reason, '') FROM "
                                     "rate_limit_transfer_lease WHERE lease_id=?"),
                      {leaseId})
            .toString();
    }
    static QString waitForLease(const QString& leaseId, const QString& expected)
    {
        return waitFor(QStringLiteral("SELECT state || '|' || COALESCE(release_reason, '') FROM "
                                      "rate_limit_transfer_lease WHERE lease_id=?"),
                       {leaseId}, expected);
    }
    static QString newestLease()
    {
        return scalar(QStringLiteral("SELECT lease_id FROM rate_limit_transfer_lease ORDER BY id DESC LIMIT 1"))
            .toString();
    }

    static std::string bearer()
    {
        return "Authorization: Bearer " + s_->token.toStdString() + "\r\n";
    }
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

    // A transfer: the path the client asks nginx for, the body it sends, and what a granted one answers.
    struct Transfer {
        const char* direction;
        std::string method;
        std::string path;
        QByteArray body;
        int grantedStatus;  // a chunk stored again answers 204 instead of 201
        QString stored;     // where a granted upload leaves its bytes
    };
    static Transfer download()
    {
        return {"download", "GET", "/file-channel/v1/task-download/" + s_->corpId.toStdString() + "/T-DL/F1",
                {},         200,   {}};
    }
    // A chunk upload of a new task of alice's, created through the proxy's API location.
    static Transfer upload()
    {
        const QByteArray create =
            QStringLiteral(
                R"({"recipients":["bob"],"subject":"Plans","dst":"bob","fileList":{"fileCnt":1,)"
                R"("totalSize":%1,"fileList":[{"name":"plans.bin","size":%1,"hashScheme":"chunk-merkle-v1"}]}})")
                .arg(kChunkSize)
                .toUtf8();
        const httptest::Response r = send(nginx_->port(), "POST", "/api/v2/transfers/outbound-transfers/create",
                                          bearer() + "Content-Type: application/json\r\n", create);
        EXPECT_EQ(r.status, 200) << r.body;
        const QJsonObject data =
            QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("data").toObject();
        const std::string taskId = data.value("taskId").toString().toStdString();
        const std::string fileId =
            data.value("files").toArray().at(0).toObject().value("fileId").toString().toStdString();
        return {"upload",
                "PUT",
                "/file-channel/v1/task-upload/" + s_->corpId.toStdString() + "/" + taskId + "/" + fileId +
                    "/chunk/000000",
                zulvas_test::patternBytes(kChunkSize, 2),
                201,
                QStringLiteral("%1/task/%2/tenant-%3/%4/%5/chunk/000000")
                    .arg(server_->dataRoot(), s_->nodeId)
                    .arg(s_->tenant)
                    .arg(QString::fromStdString(taskId), QString::fromStdString(fileId))};
    }
    static httptest::Response viaProxy(const Transfer& t, quint16 port = 0)
    {
        return send(port ? port : nginx_->port(), t.method, t.path, bearer(), t.body);
    }
    // The sub-request nginx would send for the transfer, sent by the test itself from loopback, with an owner pid
    // of the test's choosing.
    static httptest::Response subRequest(const Transfer& t, qint64 ownerPid)
    {
        std::string headers = bearer() + "X-Vyr-Auth-Transport: nginx-auth-request\r\nX-Original-Method: " + t.method +
                              "\r\nX-Original-URI: " + t.path +
                              "\r\nX-Vyr-Rate-Limit-Owner-Pid: " + std::to_string(ownerPid) + "\r\n";
        if (!t.body.isEmpty())
            headers += "X-Vyr-Content-Length: " + std::to_string(t.body.size()) + "\r\n";
        return send(server_->port(), "GET", kFileChannel, headers);
    }
    static QString markerPath(const QString& leaseId)
    {
        return server_->dataRoot() + QStringLiteral("/rate-transfer-completions/") + leaseId + QStringLiteral(".log");
    }

    struct State {
        QString dbPath;
        QString corpId;
        QString nodeId;
        qint64 tenant = 0;
        QString token;
        QByteArray content;
    };
    static ServerProcess* server_;
    static NginxProcess* nginx_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* RateLimitFront::server_ = nullptr;
NginxProcess* RateLimitFront::nginx_ = nullptr;
std::string* RateLimitFront::failure_ = nullptr;
RateLimitFront::State* RateLimitFront::s_ = nullptr;

TEST_F(RateLimitFront, RequestLimitRefusesTheSecondDownloadWithItsWait)
{
    // Request windows are aligned to the epoch: a day's window ends at midnight UTC, and a test running over it
    // would see its second download counted afresh. One window that spans every run (it ends in 2033) keeps both
    // downloads in the same window whenever the test runs.
    constexpr qint64 kWindow = 2000000000;
    rule(QStringLiteral("RQ1"), QStringLiteral("download"), QStringLiteral("requests"), 1, kWindow);
    const Transfer t = download();
    httptest::Response r = viaProxy(t);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(QByteArray::fromStdString(r.body), s_->content);

    // API requests through the proxy are never counted.
    r = send(nginx_->port(), "POST", "/api/v2/transfers/outbound-transfers/search",
             bearer() + "Content-Type: application/json\r\n", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(scalar(QStringLiteral("SELECT SUM(consumed) FROM rate_limit_bucket")).toLongLong(), 1);

    // The client sees the refusal with its wait, rendered by the error bridge: the wait runs to the window's end.
    const qint64 refusedFrom = QDateTime::currentSecsSinceEpoch();
    r = viaProxy(t);
    const qint64 refusedUntil = QDateTime::currentSecsSinceEpoch();
    EXPECT_EQ(r.status, 429) << r.body;
    const qint64 retryAfter = std::stoll("0" + r.header("Retry-After"));
    const qint64 waitMs = std::stoll("0" + r.header("X-Vyr-Rate-Limit-Retry-After-Ms"));
    EXPECT_GE(retryAfter, 1);
    EXPECT_GE(retryAfter, kWindow - refusedUntil);
    EXPECT_LE(retryAfter, kWindow - refusedFrom);
    EXPECT_GE(waitMs, 1);
    EXPECT_EQ(retryAfter, (waitMs + 999) / 1000);
    EXPECT_EQ(r.header("Content-Type").rfind("text/html", 0), 0u) << r.header("Content-Type");

    // The proxy's own view: 429 (a download refusal keeps its status) with the JSON error and the same wait.
    r = subRequest(t, ::getpid());
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(r.header("X-Vyr-Error"), "policy_rate_limited");
    EXPECT_EQ(r.header("X-Vyr-Status"), "429");
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    EXPECT_EQ(body.value("err").toString(), QStringLiteral("policy_rate_limited")) << r.body;
    EXPECT_EQ(body.value("code").toString(), QStringLiteral("policy_rate_limited"));
    EXPECT_FALSE(body.value("message").toString().isEmpty());
    const qint64 bodyWait = body.value("retryAfterMs").toInteger();
    EXPECT_GE(bodyWait, 1);
    EXPECT_LE(bodyWait, waitMs);
    EXPECT_EQ(r.header("X-Vyr-Rate-Limit-Retry-After-Ms"), std::to_string(bodyWait));
    EXPECT_EQ(scalar(QStringLiteral("SELECT SUM(consumed) FROM rate_limit_bucket")).toLongLong(), 1);

    // Each refusal is audited with the action, the sub-request's path and the wait.
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='policy.rate_limited'")).toLongLong(),
        2);
    const QJsonObject details =
        QJsonDocument::fromJson(scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE "
                                                      "event_type='policy.rate_limited' ORDER BY id DESC LIMIT 1"))
                                    .toByteArray())
            .object();
    EXPECT_EQ(details.value("action").toString(), QStringLiteral("download"));
    EXPECT_EQ(details.value("path").toString(), QString::fromStdString(kFileChannel));
    EXPECT_EQ(details.value("retryAfterMs").toInteger(), bodyWait);
}

TEST_F(RateLimitFront, PacedTransferHoldsALeaseUntilItsCompletionEvent)
{
    for (const Transfer& t : {download(), upload()}) {
        SCOPED_TRACE(t.direction);
        rule(QStringLiteral("B-%1").arg(QLatin1String(t.direction)), QLatin1String(t.direction),
             QStringLiteral("bytes"), kRate, 1);
        const qint64 before = scalar(QStringLiteral("SELECT COUNT(*) FROM rate_limit_transfer_lease")).toLongLong();
        const httptest::Response r = viaProxy(t);
        ASSERT_EQ(r.status, t.grantedStatus) << r.body;
        ASSERT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM rate_limit_transfer_lease")).toLongLong(), before + 1);
        const QString lease = newestLease();
        // The lease names a worker of this nginx (not its master), the granted rate and the transfer's bytes.
        const qint64 owner =
            scalar(QStringLiteral("SELECT owner_process_id FROM rate_limit_transfer_lease WHERE lease_id=?"), {lease})
                .toLongLong();
        EXPECT_NE(owner, nginx_->masterPid());
        const QByteArray stat = zulvas_test::readWholeFile(QStringLiteral("/proc/%1/stat").arg(owner));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        ASSERT_GT(fields.size(), 2) << stat.toStdString();
        EXPECT_EQ(fields.at(1).toLongLong(), nginx_->masterPid()) << "the owner's parent";
        EXPECT_EQ(scalar(QStringLiteral("SELECT direction || '|' || bytes_per_second || '|' || expected_bytes FROM "
                                        "rate_limit_transfer_lease WHERE lease_id=?"),
                         {lease})
                      .toString(),
                  QStringLiteral("%1|%2|%3").arg(QLatin1String(t.direction)).arg(kRate).arg(kChunkSize));
        EXPECT_EQ(waitForLease(lease, QStringLiteral("released|nginx_transfer_complete")),
                  QStringLiteral("released|nginx_transfer_complete"));
    }
}

TEST_F(RateLimitFront, ActiveLeaseMakesTheNextTransferWaitUntilItExpires)
{
    for (const Transfer& t : {download(), upload()}) {
        SCOPED_TRACE(t.direction);
        rule(QStringLiteral("B-%1").arg(QLatin1String(t.direction)), QLatin1String(t.direction),
             QStringLiteral("bytes"), kRate, 1);
        // A transfer in progress, owned by a process of the test's that has not ended.
        QProcess owner;
        owner.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        ASSERT_TRUE(owner.waitForStarted());
        httptest::Response r = subRequest(t, owner.processId());
        ASSERT_EQ(r.status / 100, 2) << r.body;
        const QString held = QString::fromStdString(r.header("X-Vyr-Rate-Limit-Lease"));
        EXPECT_EQ(leaseState(held), QStringLiteral("active|"));

        // The client is told to retry shortly, with the reason; nothing is stored.
        r = viaProxy(t);
        EXPECT_EQ(r.status, 429) << r.body;
        EXPECT_EQ(r.header("Retry-After"), "1");
        EXPECT_EQ(r.header("X-Vyr-Rate-Limit-Retry-After-Ms"), "250");
        EXPECT_EQ(r.header("X-Vyr-Rate-Limit-Reason"), "active_lease");
        if (t.method == "PUT") {
            const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
            EXPECT_EQ(body.value("code").toString(), QStringLiteral("policy_rate_limited")) << r.body;
            EXPECT_EQ(body.value("retryAfterMs").toInteger(), 250) << r.body;
            EXPECT_FALSE(QFileInfo::exists(t.stored));
        }
        EXPECT_EQ(leaseState(held), QStringLiteral("active|"));

        // The owner's end is no evidence: a front in another pid namespace or on another host looks the same.
        owner.kill();
        owner.waitForFinished();
        r = viaProxy(t);
        EXPECT_EQ(r.status, 429) << r.body;
        EXPECT_EQ(leaseState(held), QStringLiteral("active|"));

        // Once its end at the granted rate lies more than 300 s past, the next transfer ends it and goes ahead.
        scalar(QStringLiteral("UPDATE rate_limit_transfer_lease SET expires_at=CAST(strftime('%s','now') AS "
                              "INTEGER)-301 WHERE lease_id=?"),
               {held});
        r = viaProxy(t);
        EXPECT_EQ(r.status, t.grantedStatus) << r.body;
        if (!t.stored.isEmpty()) {
            EXPECT_EQ(zulvas_test::readWholeFile(t.stored), t.body);
        }
        EXPECT_EQ(leaseState(held), QStringLiteral("expired|lease_overdue"));
        EXPECT_EQ(waitForLease(newestLease(), QStringLiteral("released|nginx_transfer_complete")),
                  QStringLiteral("released|nginx_transfer_complete"));
    }
}

TEST_F(RateLimitFront, LeaseWhoseEventWasLostIsEndedByTheCompletionMarker)
{
    // A second proxy whose completion events go nowhere.
    NginxProcess lossy;
    zulvas_test::FrontProxySite lossySite = site(lossy);
    lossySite.eventPort = zulvas_test::pickFreePort();
    QString err;
    ASSERT_TRUE(lossy.start(zulvas_test::zulvasFrontProxySite(lossySite), &err)) << err.toStdString();

    for (const Transfer& t : {download(), upload()}) {
        SCOPED_TRACE(t.direction);
        rule(QStringLiteral("B-%1").arg(QLatin1String(t.direction)), QLatin1String(t.direction),
             QStringLiteral("bytes"), kRate, 1);
        httptest::Response r = viaProxy(t, lossy.port());
        ASSERT_EQ(r.status, t.grantedStatus) << r.body;
        const QString lost = newestLease();
        // nginx leaves the marker when the request ends: non-empty, with the rate it held the transfer to.
        const QString marker = markerPath(lost);
        QElapsedTimer waited;
        waited.start();
        while (QFileInfo(marker).size() < 1 && waited.elapsed() < 15000)
            QThread::msleep(20);
        // "<status> <body bytes sent> <rate>": a download was held to the granted rate (the request body of an
        // upload is not paced by nginx).
        const QByteArray line = zulvas_test::readWholeFile(marker).trimmed();
        const QByteArray tail = t.method == "GET"
                                    ? " " + QByteArray::number(kChunkSize) + " " + QByteArray::number(kRate)
                                    : QByteArray(" 0 0");
        EXPECT_TRUE(line.endsWith(tail)) << line.toStdString() << lossy.errorLog().toStdString();
        EXPECT_EQ(leaseState(lost), QStringLiteral("active|"));

        // The next transfer, through the working proxy, ends the lease on the marker's word and removes the marker.
        r = viaProxy(t);
        EXPECT_EQ(r.status, t.method == "PUT" ? 204 : t.grantedStatus) << r.body;
        EXPECT_EQ(leaseState(lost), QStringLiteral("released|nginx_request_completed"));
        EXPECT_FALSE(QFileInfo::exists(marker));
    }
}

}  // namespace

}  // namespace rate_limit_front_test
