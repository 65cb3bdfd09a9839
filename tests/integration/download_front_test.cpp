// Downloads through the real nginx user front in front of the real zulvas-drogon: a download operation's delivery
// URL, fetched through the front with the bearer that authorized it, gives the file's bytes (and nobody else's
// bearer does); the archive byte route through the front answers ranges and refusals as the server does, while the
// X-Accel-* instructions the server gives the proxy are consumed by nginx and never reach the client; a client
// that goes away mid-body through the front still lets the archive lease go; a file nginx serves itself goes out
// under its own name; and refusals reach a program as JSON and a browser as the page.
#include "core/vyrn_common.h"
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

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QThread>

#include <string>

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kOps;
const std::string kStoredBytesPolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";
const std::string kArchive = "/api/v2/files/archive-records/download/A1";
// Large enough that a slow client is still mid-body when it gives up: more than the socket buffers of both hops.
constexpr qint64 kArchiveSize = 32 * 1024 * 1024;

// Inserts a row with only the columns the table has (the list is read from the table itself).
QString insertKnownColumns(TestSql& conn, const QString& table, const QVariantMap& wanted)
{
    QSqlQuery info(conn.db());
    if (!info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        return QStringLiteral("no table info");
    QStringList columns;
    QVariantList values;
    while (info.next()) {
        const QString name = info.value(1).toString();
        if (wanted.contains(name)) {
            columns << name;
            values << wanted.value(name);
        }
    }
    QString err;
    conn.exec(QStringLiteral("INSERT INTO %1(%2) VALUES(%3)")
                  .arg(table, columns.join(QLatin1Char(',')),
                       QStringList(columns.size(), QStringLiteral("?")).join(QLatin1Char(','))),
              values, &err);
    return err;
}

class DownloadFront : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        failure_ = new std::string;
        s_ = new State;
        server_ = new ServerProcess;
        nginx_ = new NginxProcess;
        bridged_ = new NginxProcess;
        s_->archiveRoot = server_->workDir() + QStringLiteral("/archive");
        QDir().mkpath(s_->archiveRoot);
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*server_, [](QJsonObject& c) {
            zulvas_test::setConfigValue(c, QStringLiteral("archive.rootDir"), s_->archiveRoot);
        });
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        s_->dbPath = init.dbPath;
        s_->corpId = init.corpId;
        s_->config.nodeId = init.nodeId;
        s_->config.dataRoot = server_->dataRoot();
        s_->config.dbPath = init.dbPath;
        s_->config.archive.rootDir = s_->archiveRoot;
        if (!seed(init.sessionPepper))
            return;
        if (!zulvas_test::startListening(*server_, init.configPath, failure_))
            return;
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx_->port();
        site.serverPort = server_->port();
        site.dataRoot = server_->dataRoot();
        QString err;
        if (!nginx_->start(zulvas_test::zulvasFrontProxySite(site), &err)) {
            *failure_ = "nginx did not start: " + err.toStdString();
            return;
        }
        // The production rendering's refusals: through the server's error bridge.
        site.listenPort = bridged_->port();
        site.errorBridge = true;
        if (!bridged_->start(zulvas_test::zulvasFrontProxySite(site), &err))
            *failure_ = "the bridged nginx did not start: " + err.toStdString();
    }
    // Alice, bob and carol; a finished task from alice to bob with one plain file and its clean scan, and an
    // archived copy of it, as the archive worker would have left it.
    static bool seed(const QByteArray& pepper)
    {
        TestSql conn(s_->dbPath);
        OrgSeeder org(conn.db(), pepper);
        const QString corp = s_->corpId;
        s_->tenant = org.tenant(corp);
        const qint64 alice = org.user(s_->tenant, corp, QStringLiteral("alice"));
        const qint64 bob = org.user(s_->tenant, corp, QStringLiteral("bob"));
        const qint64 carol = org.user(s_->tenant, corp, QStringLiteral("carol"));
        s_->bobToken = org.tenantSession(bob, s_->tenant, corp);
        s_->bobSecondToken = org.tenantSession(bob, s_->tenant, corp);
        s_->carolToken = org.tenantSession(carol, s_->tenant, corp);
        s_->content = zulvas_test::patternBytes(1024 * 1024 + 17, 1);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString node = s_->config.nodeId;
        const qint64 taskPk =
            org.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                                    "creator_user_id, src_user, dst_user, status, approval_status, "
                                    "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                                    "created_at, updated_at) VALUES('T-DL', ?, ?, ?, ?, ?, ?, 'alice', 'bob', 'F', "
                                    "'approved', 1, 7, 7, ?, ?)"),
                     {corp, s_->tenant, node, node, node, alice, now, now})
                .toLongLong();
        const qint64 filePk =
            org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                    "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, 'F1', "
                                    "'plan.bin', ?, '', 1048576, 2, x'03', 'U', 'F', ?, ?)"),
                     {taskPk, s_->content.size(), now, now})
                .toLongLong();
        org.exec(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                                "ordinal, created_at) VALUES(?, ?, ?, 'T-DL', 'bob', ?, 0, ?)"),
                 {taskPk, corp, s_->tenant, node, now});
        const QString path = taskFinalPath(s_->config, node, tenantKey(s_->tenant), "T-DL", "F1");
        QDir().mkpath(QFileInfo(path).path());
        if (!writeFile(path, s_->content))
            return false;
        QString err;
        if (!VyrnContentLedgerService(s_->config, conn.db()).registerTaskFileContent(taskPk, filePk, &err)) {
            *failure_ = "content registration failed: " + err.toStdString();
            return false;
        }
        org.exec(QStringLiteral(
                     "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                     "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
                     "scan_started_at, scan_finished_at, updated_at) VALUES(?, ?, 'task_file', ?, ?, ?, ?, '', "
                     "'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {corp, s_->tenant, QString::number(filePk), taskPk, filePk, s_->content.size()});

        const qint64 objectId =
            conn.exec(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {filePk}).toLongLong();
        s_->archived = zulvas_test::patternBytes(kArchiveSize, 2);
        if (!writeFile(s_->archiveRoot + QStringLiteral("/a b.txt"), s_->archived))
            return false;
        err = insertKnownColumns(conn, QStringLiteral("content_artifact"),
                                 {{"artifact_id", "archive:A1"},
                                  {"content_object_id", objectId},
                                  {"corp_id", corp},
                                  {"tenant_id", s_->tenant},
                                  {"file_pk", filePk},
                                  {"artifact_type", "archive"},
                                  {"external_path", s_->archiveRoot + "/a b.txt"},
                                  {"state", "durable"},
                                  {"created_at", now},
                                  {"updated_at", now}});
        const qint64 artifactId =
            conn.exec(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_id='archive:A1'")).toLongLong();
        if (err.isEmpty())
            err = insertKnownColumns(conn, QStringLiteral("file_archive_record"),
                                     {{"archive_id", "A1"},
                                      {"corp_id", corp},
                                      {"tenant_id", s_->tenant},
                                      {"task_pk", taskPk},
                                      {"file_pk", filePk},
                                      {"task_id", "T-DL"},
                                      {"file_id", "F1"},
                                      {"file_name", "a b.txt"},
                                      {"file_size", kArchiveSize},
                                      {"src_node", node},
                                      {"src_user", "alice"},
                                      {"dst_user", "bob"},
                                      {"archive_root", s_->archiveRoot},
                                      {"archive_rel_path", "a b.txt"},
                                      {"archive_artifact_id", artifactId},
                                      {"status", "success"},
                                      {"created_at", now},
                                      {"updated_at", now}});
        if (!err.isEmpty() || !org.error().isEmpty()) {
            *failure_ = "seeding failed: " + err.toStdString() + org.error().toStdString();
            return false;
        }
        return true;
    }
    static bool writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size())
            return true;
        *failure_ = "could not write " + path.toStdString();
        return false;
    }
    static void TearDownTestSuite()
    {
        delete bridged_;
        delete nginx_;
        delete server_;
        delete failure_;
        delete s_;
    }
    // Every test starts without byte rules.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
        scalar(QStringLiteral("DELETE FROM rate_limit_policy"));
    }

    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(s_->dbPath);
        return conn.exec(sql, values);
    }
    // Waits (bounded by a deadline, not measured) until the query answers `expected`; what it answered last.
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
        } while (t.elapsed() < 30000);
        return seen;
    }
    static std::string bearer(const QString& token)
    {
        return "Authorization: Bearer " + token.toStdString() + "\r\n";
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
    static httptest::Response viaFront(const std::string& method, const std::string& target, const std::string& headers,
                                       const QByteArray& body = {})
    {
        return send(nginx_->port(), method, target, headers, body);
    }
    static QJsonObject apiViaFront(const std::string& path, const QJsonObject& body, const QString& token, int* status)
    {
        const httptest::Response r = viaFront("POST", kOps + path, bearer(token) + "Content-Type: application/json\r\n",
                                              QJsonDocument(body).toJson(QJsonDocument::Compact));
        *status = r.status;
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    }
    // A download operation of bob's file, created and authorized with the token: the authorization's answer.
    static QJsonObject authorizedOperation(const QString& token)
    {
        const QJsonObject target{{"taskId", "T-DL"}, {"fileId", "F1"}};
        QJsonObject body = target;
        body.insert("platform", "web");
        int status = 0;
        const QJsonObject created = apiViaFront("create", body, token, &status).value("data").toObject();
        if (status != 200)
            return {};
        body = target;
        body.insert("operationId", created.value("operationId"));
        body.insert("generation", created.value("generation"));
        return apiViaFront("authorize", body, token, &status).value("data").toObject();
    }
    static qint64 archiveLeases(const QString& where)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='archive_stream' AND ") +
                      where)
            .toLongLong();
    }
    static QString releasedArchiveLeases(qint64 want)
    {
        return waitFor(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='archive_stream' AND "
                                      "state='released' AND release_reason='archive_download_complete'"),
                       {}, QString::number(want));
    }

    struct State {
        QString dbPath, corpId, archiveRoot;
        VyrnConfig config;
        qint64 tenant = 0;
        QString bobToken, bobSecondToken, carolToken;
        QByteArray content, archived;
    };
    static ServerProcess* server_;
    static NginxProcess* nginx_;
    static NginxProcess* bridged_;  // the same site with the error bridge
    static std::string* failure_;
    static State* s_;
};

ServerProcess* DownloadFront::server_ = nullptr;
NginxProcess* DownloadFront::nginx_ = nullptr;
NginxProcess* DownloadFront::bridged_ = nullptr;
std::string* DownloadFront::failure_ = nullptr;
DownloadFront::State* DownloadFront::s_ = nullptr;

TEST_F(DownloadFront, AuthorizedOperationsDeliveryUrlGivesTheBytesThroughTheFront)
{
    const QJsonObject target{{"taskId", "T-DL"}, {"fileId", "F1"}};
    QJsonObject body = target;
    body.insert("platform", "web");
    int status = 0;
    const QJsonObject created = apiViaFront("create", body, s_->bobToken, &status).value("data").toObject();
    ASSERT_EQ(status, 200) << QJsonDocument(created).toJson().toStdString();
    body = target;
    body.insert("operationId", created.value("operationId"));
    body.insert("generation", created.value("generation"));
    const QJsonObject answer = apiViaFront("authorize", body, s_->bobToken, &status);
    ASSERT_EQ(status, 200) << QJsonDocument(answer).toJson().toStdString();
    const QJsonObject op = answer.value("data").toObject();
    ASSERT_EQ(op.value("state").toString(), QStringLiteral("authorized")) << QJsonDocument(op).toJson().toStdString();
    const std::string url = op.value("deliveryUrl").toString().toStdString();
    ASSERT_EQ(url, "/file-channel/v1/task-download/" + s_->corpId.toStdString() + "/T-DL/F1");

    // The same bearer through the front: nginx serves the whole file from the path the sub-request granted and
    // reports the end, which gives the download lease back.
    const qint64 granted = scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE "
                                                 "event_type='download.authorize' AND task_id='T-DL'"))
                               .toLongLong();
    httptest::Response r = viaFront("GET", url, bearer(s_->bobToken));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == s_->content) << r.body.size();
    EXPECT_EQ(r.header("Content-Length"), std::to_string(s_->content.size()));
    // Opaque bytes under the headers of every answer that hands out stored bytes.
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), kStoredBytesPolicy);
    const QString lastLease = QStringLiteral(
        "SELECT state || '|' || COALESCE(release_reason, '') FROM processing_lease WHERE owner_type='nginx_download' "
        "ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(waitFor(lastLease, {}, QStringLiteral("released|download_complete")),
              QStringLiteral("released|download_complete"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='download.authorize' AND "
                                    "task_id='T-DL'"))
                  .toLongLong(),
              granted + 1);

    // The URL is no capability: a stranger's bearer is refused by the sub-request, and so is no credential.
    const qint64 leases = scalar(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE "
                                                "owner_type='nginx_download'"))
                              .toLongLong();
    r = viaFront("GET", url, bearer(s_->carolToken));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(r.body.find(s_->content.left(64).toStdString()), std::string::npos);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), kStoredBytesPolicy);
    EXPECT_EQ(scalar(QStringLiteral("SELECT error_code FROM audit_event WHERE event_type='download.denied' AND "
                                    "task_id='T-DL' ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral("forbidden"));
    r = viaFront("GET", url, "");
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='nginx_download'")).toLongLong(),
        leases);
}

TEST_F(DownloadFront, ArchiveRangesThroughTheFrontWithTheProxyInstructionsConsumed)
{
    // A byte rule, so that the server also tells the proxy the rate (high enough not to slow the test).
    constexpr qint64 kRate = 256 * 1024 * 1024;
    scalar(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, metric, "
                          "limit_value, window_seconds, limit_bytes_per_sec, created_at, updated_at) "
                          "VALUES(?, ?, 'B1', 'B1', 'download', 'bytes', ?, 1, ?, 1, 1)"),
           {s_->corpId, s_->tenant, kRate, kRate});
    const std::string range = "Range: bytes=5-100\r\n";
    const std::string size = std::to_string(kArchiveSize);

    // What the server says to the proxy, asked directly: the instructions are there.
    const qint64 before = archiveLeases(QStringLiteral("1=1"));
    httptest::Response direct = send(server_->port(), "GET", kArchive, bearer(s_->bobToken) + range);
    ASSERT_EQ(direct.status, 206) << direct.body;
    EXPECT_EQ(direct.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(direct.header("X-Accel-Limit-Rate"), std::to_string(kRate));

    // Through the front: the same 206 and body, the client's headers intact, the instructions gone.
    httptest::Response r = viaFront("GET", kArchive, bearer(s_->bobToken) + range);
    ASSERT_EQ(r.status, 206) << r.body;
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == s_->archived.mid(5, 96));
    EXPECT_EQ(r.header("Content-Range"), "bytes 5-100/" + size);
    EXPECT_EQ(r.header("Content-Length"), "96");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Security-Policy"), kStoredBytesPolicy);
    for (const auto& header : r.headers)
        EXPECT_NE(QString::fromStdString(header.first).toLower().left(8), QStringLiteral("x-accel-")) << header.first;
    EXPECT_EQ(releasedArchiveLeases(before + 2), QString::number(before + 2));

    // A refused range through the front: 416 with the size, no body and no lease; the cookie stands in for the
    // Authorization header there too.
    r = viaFront("GET", kArchive,
                 "Cookie: theme=dark; vyr_download_token=" + s_->bobToken.toStdString() +
                     "\r\nRange: bytes=0-1,4-5\r\n");
    EXPECT_EQ(r.status, 416) << r.body;
    EXPECT_EQ(r.header("Content-Range"), "bytes */" + size);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(archiveLeases(QStringLiteral("1=1")), before + 2);

    // Refusals stay refusal pages: a stranger's record is not found, nobody signed in is unauthorized.
    r = viaFront("GET", kArchive, bearer(s_->carolToken));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Content-Security-Policy"), kStoredBytesPolicy);
    EXPECT_EQ(viaFront("GET", kArchive, "").status, 401);
    EXPECT_EQ(archiveLeases(QStringLiteral("1=1")), before + 2);
}

TEST_F(DownloadFront, TheWholeArchivedCopyThroughTheFront)
{
    const qint64 before = archiveLeases(QStringLiteral("1=1"));
    const httptest::Response r = viaFront("GET", kArchive, bearer(s_->bobToken));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(qint64(r.body.size()), kArchiveSize);
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == s_->archived);
    EXPECT_EQ(releasedArchiveLeases(before + 1), QString::number(before + 1));
}

TEST_F(DownloadFront, AClientThatGoesAwayMidBodyThroughTheFrontStillLetsTheLeaseGo)
{
    const qint64 before = archiveLeases(QStringLiteral("1=1"));
    // curl reads slowly; once the server has taken the stream's lease, the client is killed long before the body
    // could have been sent.
    QProcess slow;
    slow.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                QStringLiteral("--limit-rate"), QStringLiteral("64k"), QStringLiteral("-H"),
                QStringLiteral("Authorization: Bearer %1").arg(s_->bobToken),
                QStringLiteral("http://127.0.0.1:%1%2").arg(nginx_->port()).arg(QString::fromStdString(kArchive))});
    ASSERT_TRUE(slow.waitForStarted());
    EXPECT_EQ(waitFor(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='archive_stream' AND "
                                     "state='active'"),
                      {}, QStringLiteral("1")),
              QStringLiteral("1"));
    QThread::msleep(300);
    EXPECT_EQ(slow.state(), QProcess::Running) << "curl finished before it was cut off";
    slow.kill();
    slow.waitForFinished(10000);
    EXPECT_EQ(archiveLeases(QStringLiteral("1=1")), before + 1);
    EXPECT_EQ(releasedArchiveLeases(before + 1), QString::number(before + 1));
    EXPECT_EQ(archiveLeases(QStringLiteral("state='active'")), 0);
}

// A browser's download carries a single-use ticket in its URL instead of the sign-in token: through the production
// front it downloads its one file once, as the session that asked for it, and only from a navigation of this origin;
// used, expired, for another file, from another site or after its session signed out, it is refused and names why.
TEST_F(DownloadFront, ATicketDownloadsItsOneFileOnceAsItsSessionFromThisOriginOnly)
{
    const std::string file = "/file-channel/v1/task-download/" + s_->corpId.toStdString() + "/T-DL/F1";
    const std::string json = "Accept: application/json\r\n";
    const auto refusal = [&](const std::string& target, const std::string& headers) {
        const httptest::Response r = send(bridged_->port(), "GET", target, headers + json);
        EXPECT_EQ(r.header("Content-Disposition"), "");
        EXPECT_EQ(r.body.find(s_->content.left(64).toStdString()), std::string::npos);
        return std::to_string(r.status) + " " + r.header("X-Vyr-Error");
    };

    const QJsonObject op = authorizedOperation(s_->bobToken);
    const QString ticket = op.value("downloadTicket").toString();
    ASSERT_EQ(ticket.size(), 43) << QJsonDocument(op).toJson().toStdString();
    const std::string url = op.value("ticketUrl").toString().toStdString();
    EXPECT_EQ(url, file + "?ticket=" + ticket.toStdString());
    EXPECT_EQ(op.value("ticketExpiresInSeconds").toInt(), 60);
    // Only its hash is kept.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM download_ticket WHERE ticket_hash=? OR ticket_hash=?"),
                     {ticket, QString::fromLatin1(QCryptographicHash::hash(ticket.toUtf8(),
                                                                           QCryptographicHash::Sha256).toHex())})
                  .toLongLong(),
              1);

    // Started by another site, or by another port of this host (which the browser counts as the same site): refused
    // before the ticket is used. Presented for another file: refused and left unused.
    EXPECT_EQ(refusal(url, "Sec-Fetch-Site: same-site\r\n"), "403 download_ticket_cross_site");
    EXPECT_EQ(refusal(url, "Sec-Fetch-Site: cross-site\r\n"), "403 download_ticket_cross_site");
    const std::string otherFile = "/file-channel/v1/task-download/" + s_->corpId.toStdString() +
                                  "/T-DL/F9?ticket=" + ticket.toStdString();
    EXPECT_EQ(refusal(otherFile, "Sec-Fetch-Site: same-origin\r\n"), "403 download_ticket_invalid");

    // From this origin, with no other credential: the whole file, as bob.
    httptest::Response r = send(bridged_->port(), "GET", url, "Sec-Fetch-Site: same-origin\r\n");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == s_->content) << r.body.size();
    EXPECT_EQ(scalar(QStringLiteral("SELECT username FROM audit_event WHERE event_type='download.authorize' AND "
                                    "task_id='T-DL' ORDER BY id DESC LIMIT 1"))
                  .toString(),
              QStringLiteral("bob"));
    // Once only; the refusal a browser sees is the page that tells it to start again.
    EXPECT_EQ(refusal(url, "Sec-Fetch-Site: same-origin\r\n"), "403 download_ticket_used");
    const httptest::Response page = send(bridged_->port(), "GET", url, "Accept: text/html\r\n");
    EXPECT_EQ(page.status, 403);
    EXPECT_NE(page.body.find("下载链接已失效"), std::string::npos) << page.body;
    EXPECT_EQ(refusal(file + "?ticket=not-a-ticket", ""), "403 download_ticket_invalid");

    // After its life.
    const std::string late = authorizedOperation(s_->bobToken).value("ticketUrl").toString().toStdString();
    ASSERT_FALSE(late.empty());
    scalar(QStringLiteral("UPDATE download_ticket SET expires_at=strftime('%s','now')-1 WHERE used_at IS NULL"));
    EXPECT_EQ(refusal(late, ""), "403 download_ticket_expired");

    // Bound to its session: once that session signs out, its ticket downloads nothing (the other session's token
    // is untouched).
    const std::string orphan = authorizedOperation(s_->bobSecondToken).value("ticketUrl").toString().toStdString();
    ASSERT_FALSE(orphan.empty());
    EXPECT_EQ(send(nginx_->port(), "POST", "/api/v2/identity-session/sessions/logout",
                   bearer(s_->bobSecondToken) + "Content-Type: application/json\r\n", "{}")
                  .status,
              200);
    EXPECT_EQ(refusal(orphan, ""), "401 unauthorized");
    EXPECT_EQ(send(bridged_->port(), "GET", file, bearer(s_->bobToken) + "Range: bytes=0-0\r\n").status, 206);
}

// A file nginx serves from the granted path goes out as an attachment under the name the decision gave, in the
// plain ASCII form and the UTF-8 one, whatever the name holds; a refusal never names a file.
TEST_F(DownloadFront, APlainFileGoesOutUnderItsOwnName)
{
    struct Case {
        const char* what;
        QString name;
        std::string disposition;
    };
    const std::vector<Case> cases{
        {"plain", QStringLiteral("plan.bin"), "attachment; filename=\"plan.bin\"; filename*=UTF-8''plan.bin"},
        {"quotes and semicolon", QStringLiteral("a \"b\"; c=d.txt"),
         "attachment; filename=\"a _b_ c=d.txt\"; filename*=UTF-8''a%20%22b%22%3B%20c%3Dd.txt"},
        {"non-ASCII", QString::fromUtf8("季度 report.pdf"),
         "attachment; filename=\"report.pdf\"; filename*=UTF-8''%E5%AD%A3%E5%BA%A6%20report.pdf"},
        {"right-to-left override of an older stored name", QString::fromUtf16(u"invoice\u202Etxt.exe"),
         "attachment; filename=\"invoicetxt.exe\"; filename*=UTF-8''invoicetxt.exe"},
        {"long name", QString(240, QLatin1Char('n')) + QStringLiteral(".csv"),
         "attachment; filename=\"" + std::string(146, 'n') + ".csv\"; filename*=UTF-8''" + std::string(240, 'n') +
             ".csv"},
    };
    for (NginxProcess* front : {nginx_, bridged_}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            scalar(QStringLiteral("UPDATE task_file SET name=? WHERE file_id='F1'"), {c.name});
            const httptest::Response r = send(front->port(), "GET",
                                              "/file-channel/v1/task-download/" + s_->corpId.toStdString() +
                                                  "/T-DL/F1",
                                              bearer(s_->bobToken) + "Range: bytes=0-15\r\n");
            EXPECT_EQ(r.status, 206) << r.body;
            EXPECT_EQ(QByteArray::fromStdString(r.body), s_->content.left(16));
            EXPECT_EQ(r.header("Content-Disposition"), c.disposition);
        }
        // Refused: no file to save, whichever form the refusal takes.
        const httptest::Response refused = send(
            front->port(), "GET", "/file-channel/v1/task-download/" + s_->corpId.toStdString() + "/T-DL/F1",
            bearer(s_->carolToken));
        EXPECT_EQ(refused.status, 403) << refused.body;
        EXPECT_EQ(refused.header("Content-Disposition"), "");
    }
    scalar(QStringLiteral("UPDATE task_file SET name='plan.bin' WHERE file_id='F1'"));
}

// Through the production front a program reads every download refusal: the status, X-Vyr-Error with the code (and
// the cause of a task that is not downloadable yet or never will be), and with Accept: application/json the JSON
// envelope; a browser gets the page with the same status and X-Vyr-Error.
TEST_F(DownloadFront, DownloadRefusalsThroughTheFrontInJsonAndAsThePage)
{
    const std::string file = "/file-channel/v1/task-download/" + s_->corpId.toStdString() + "/T-DL/F1";
    struct Case {
        const char* what;
        std::string target;
        std::string credentials;
        QStringList setup;  // SQL on the task and its shares before the request
        int status;
        const char* error;     // X-Vyr-Error
        const char* cause;     // the JSON body's cause, "" when the refusal has none
        const char* retryable; // X-Vyr-Retryable, "" when absent
    };
    // An approved share of the file, with or without an extract code.
    const auto share = [](const char* policyId, const char* codeHash) {
        return QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                              "permission_mode, extract_code_hash, extract_count_limit, valid_until, created_by, "
                              "created_at, updated_at, approval_status) VALUES('%1', %2, '%3', 'T-DL', 'F1', "
                              "'download', %4, 0, strftime('%s','now')+3600, 1, 1, 1, 'approved')")
            .arg(s_->corpId)
            .arg(s_->tenant)
            .arg(QString::fromLatin1(policyId), QString::fromLatin1(codeHash));
    };
    const std::string bob = bearer(s_->bobToken);
    const std::vector<Case> cases{
        {"no session", file, "", {}, 401, "missing_bearer", "", ""},
        {"not a recipient", file, bearer(s_->carolToken), {}, 403, "forbidden", "", ""},
        {"no such file", "/file-channel/v1/task-download/" + s_->corpId.toStdString() + "/T-DL/F9", bob, {}, 404,
         "not_found", "", ""},
        {"awaiting approval", file, bob, {"UPDATE task SET approval_status='pending' WHERE task_id='T-DL'"}, 409,
         "state_conflict:awaiting_approval", "awaiting_approval", "true"},
        {"cancelled", file, bob, {"UPDATE task SET cancelled_at=1 WHERE task_id='T-DL'"}, 409,
         "state_conflict:task_closed", "task_closed", "false"},
        {"failed", file, bob, {"UPDATE task SET status='E' WHERE task_id='T-DL'"}, 409, "state_conflict:task_closed",
         "task_closed", "false"},
        // An approved share with an extract code holds the signed-in downloads of its file too.
        {"shared with a code", file, bob, {share("FOP-FRONT", "x'00'")}, 403, "extract_code_required", "", ""},
        // The share's own byte route, which the server answers itself behind the front.
        {"unknown share", "/public/extract/task/FOP-NONE/F1", "", {}, 404, "policy_not_found", "", ""},
        {"share of a cancelled task", "/public/extract/task/FOP-FRONT-OPEN/F1", "",
         {share("FOP-FRONT-OPEN", "NULL"), "UPDATE task SET cancelled_at=1 WHERE task_id='T-DL'"}, 409,
         "state_conflict:task_closed", "task_closed", "false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scalar(QStringLiteral("UPDATE task SET status='F', approval_status='approved', cancelled_at=NULL WHERE "
                              "task_id='T-DL'"));
        scalar(QStringLiteral("DELETE FROM file_outbound_policy WHERE policy_id LIKE 'FOP-FRONT%'"));
        for (const QString& sql : c.setup)
            scalar(sql);

        const httptest::Response json =
            send(bridged_->port(), "GET", c.target, c.credentials + "Accept: application/json\r\n");
        EXPECT_EQ(json.status, c.status) << json.body;
        EXPECT_EQ(json.header("X-Vyr-Error"), c.error);
        EXPECT_EQ(json.header("X-Vyr-Retryable"), c.retryable);
        EXPECT_EQ(json.header("Content-Type").rfind("application/json", 0), 0u) << json.header("Content-Type");
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(json.body)).object();
        EXPECT_EQ(body.value("err").toString().toStdString(), c.error) << json.body;
        EXPECT_EQ(body.value("cause").toString().toStdString(), c.cause);
        if (*c.cause) {
            EXPECT_EQ(body.value("retryable").toBool(), std::string(c.retryable) == "true");
            EXPECT_FALSE(body.value("message").toString().isEmpty());
        }

        const httptest::Response page = send(bridged_->port(), "GET", c.target,
                                             c.credentials + "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n");
        EXPECT_EQ(page.status, c.status);
        EXPECT_EQ(page.header("X-Vyr-Error"), c.error);
        EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(page.body.find("<!doctype html>"), std::string::npos) << page.body;
        // A closed task's page says it will never be downloadable, and nowhere asks for a retry.
        if (std::string(c.cause) == "task_closed") {
            EXPECT_NE(page.body.find("重试也不会成功"), std::string::npos) << page.body;
            EXPECT_NE(page.body.find("retrying does not help"), std::string::npos) << page.body;
            EXPECT_EQ(page.body.find("稍后重试"), std::string::npos) << page.body;
        }
    }
    scalar(QStringLiteral("UPDATE task SET status='F', approval_status='approved', cancelled_at=NULL WHERE "
                          "task_id='T-DL'"));
    scalar(QStringLiteral("DELETE FROM file_outbound_policy WHERE policy_id LIKE 'FOP-FRONT%'"));
}

}  // namespace
