// A library upload end to end: the real zulvas-drogon behind the real nginx front proxy, with a private clamd. The
// session is created through the proxy, nginx stores the chunks at the paths the server grants, each chunk is
// acknowledged, and the finalize run (scan, encryption) moves the library row on: "ready" with the server's SHA-256
// for a clean file, "blocked" for a file the antivirus refuses. A cancelled session ends deleted, audited under its
// action.
#include "support/clamd_fixture.h"
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <string>

namespace library_upload_server_test {

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kChunkSize;
using server_api::kSessions;

// Lower-case hexadecimal, 64 characters. The tests send it when creating a session and compare it
// as text with what the server stores.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The array may start uninitialised because the loop writes each byte. i * 37 alone would repeat
// every 256 bytes, and adding i / 97 breaks that: byte 0 is 0, while byte 256 is (9472 + 2) & 0xff
// = 2. Misplaced data is thus likely to change the hash.
QByteArray pattern(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char((i * 37 + i / 97) & 0xff);
    return bytes;
}

// The suite shares one clamd, one server and one nginx. A setup step that fails leaves its reason
// in failure_, and SetUp then fails each test with that text.
class LibraryUploadServer : public ::testing::Test
{
  protected:
    // Follows the dependencies: clamd's socket path goes into the config, the config creates the
    // database to seed, and nginx comes last because it needs the server's port and data root. All
    // objects are allocated before the first early return, so teardown can delete them in any
    // case.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        failure_ = new std::string;
        state_ = new State;
        clamd_ = new zulvas_test::ClamdDaemon;
        server_ = new ServerProcess;
        nginx_ = new NginxProcess;
        // nginx stores the chunks in this suite, so its absence counts as a setup failure and not
        // as a skip.
        if (zulvas_test::nginxBinary().isEmpty()) {
            *failure_ = "nginx is not installed";
            return;
        }
        if (!clamd_->start()) {
            *failure_ = "clamd did not start: " + clamd_->failure().toStdString();
            return;
        }
        // The callback adjusts the minimal config. Setting the chunk size to kChunkSize lets the
        // tests work out chunk counts and offsets themselves.
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*server_, [](QJsonObject& c) {
            zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunkSize);
            zulvas_test::setConfigValue(c, QStringLiteral("antivirus.socketPath"), clamd_->socketPath());
            // The finalize run encrypts the file (the plan's crypto stage), as a deployment does.
            const QString work = server_->workDir();
            // Both the key file and the control state are placed under this server's own work
            // directory, so the run uses no paths outside it.
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.enabled"), true);
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.masterKeyPath"),
                                        work + QStringLiteral("/keys/m.json"));
            zulvas_test::setConfigValue(c, QStringLiteral("storage.controlStatePath"),
                                        work + QStringLiteral("/state/control.json"));
        });
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        state_->dbPath = init.dbPath;
        state_->corpId = init.corpId;
        {
            // The block closes the connection before the server is started on the same database.
            TestSql conn(state_->dbPath);
            zulvas_test::OrgSeeder seed(conn.db(), init.sessionPepper);
            state_->tenant = seed.tenant(init.corpId);
            const qint64 alice = seed.user(state_->tenant, init.corpId, QStringLiteral("alice"));
            state_->token = seed.tenantSession(alice, state_->tenant, init.corpId);
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        // Covers both a process that did not start and one that does not listen. stop() also hands
        // back the error output, which becomes part of the message.
        if (!server_->start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                             QString::number(server_->port())}) ||
            !server_->waitForListening()) {
            *failure_ = "server did not start: " + server_->stop().err.toStdString();
            return;
        }
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx_->port();
        site.serverPort = server_->port();
        site.dataRoot = server_->dataRoot();
        QString err;
        if (!nginx_->start(zulvas_test::zulvasFrontProxySite(site), &err))
            *failure_ = "nginx did not start: " + err.toStdString();
    }
    // Goes from the front backwards: nginx, then the server behind it, then the clamd the server
    // scans with.
    static void TearDownTestSuite()
    {
        delete nginx_;
        delete server_;
        delete clamd_;
        delete failure_;
        delete state_;
    }
    // The fatal assertion keeps GoogleTest from running the test body after a failed setup.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    // Writes the request by hand. Content-Length follows headers directly, so whatever is passed
    // there must consist of whole lines ending in CRLF. The body is copied by length, so zero
    // bytes in a chunk survive. A failed connect, send or read gives a default Response, which the
    // callers' status checks turn into a failure.
    static httptest::Response viaProxy(const std::string& method, const std::string& target, const std::string& headers,
                                       const QByteArray& body = {})
    {
        httptest::Client c;
        const std::string head = method + " " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" + headers +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!c.connect("127.0.0.1", nginx_->port()) || !c.send(head + body.toStdString()))
            return {};
        // A HEAD reply may announce a length without sending a body, so the reader has to be told
        // not to wait for one.
        const auto r = c.read(method == "HEAD");
        return r ? *r : httptest::Response{};
    }
    // Ends in CRLF, as viaProxy needs, so another header line can be appended directly.
    static std::string bearer()
    {
        return "Authorization: Bearer " + state_->token.toStdString() + "\r\n";
    }
    // operation is the last part of the route below kSessions. A reply that is not a JSON object
    // leaves body empty, while raw keeps the text for the failure message.
    static httptest::ApiReply session(const std::string& operation, const QJsonObject& body)
    {
        const httptest::Response r =
            viaProxy("POST", kSessions + operation, bearer() + "Content-Type: application/json\r\n",
                     QJsonDocument(body).toJson(QJsonDocument::Compact));
        httptest::ApiReply out;
        out.status = r.status;
        out.raw = r.body;
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        return out;
    }
    // Uses a connection of its own on the server's database file, so repeated calls see newly
    // committed values.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(state_->dbPath);
        return conn.exec(sql, values);
    }
    // The library row's status once it left "uploading" and "processing", or what it holds after a minute.
    static QString settledStatus(const QString& fileId)
    {
        // Asks every 20 ms for up to 60 seconds. An unknown file id gives an empty status, which
        // ends the wait at once. On timeout the last status is returned, so the caller's
        // comparison shows where the file got stuck.
        QDeadlineTimer deadline(60000);
        QString status;
        while (!deadline.hasExpired()) {
            status = scalar(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {fileId}).toString();
            if (status != QLatin1String("uploading") && status != QLatin1String("processing"))
                break;
            QThread::msleep(20);
        }
        return status;
    }
    // The server's log lines that name the file, to explain a file that did not settle.
    static std::string logLinesOf(const QString& fileId)
    {
        std::string out;
        const QDir logs(server_->logDir());
        for (const QString& name : logs.entryList(QDir::Files)) {
            QFile f(logs.filePath(name));
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray& line : f.readAll().split('\n')) {
                if (line.contains(fileId.toUtf8()))
                    out += line.toStdString() + "\n";
            }
        }
        return out;
    }
    // The size and hash of the whole file are declared before a byte is sent. EXPECT is used
    // because the function returns a value. After a failure the returned object may be empty, and
    // the later checks on its ids fail too.
    static QJsonObject create(const QByteArray& content)
    {
        const httptest::ApiReply r = session(
            "create-library-upload-session",
            QJsonObject{{"name", "plan.bin"}, {"size", qint64(content.size())}, {"sha256", sha256Hex(content)}});
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("data").toObject();
    }
    // The index is padded to six decimal digits, so chunk 2 ends in "000002". The three ids are
    // filled in by one arg() call, so a percent sign in one of them cannot be taken for a
    // placeholder.
    static std::string chunkUploadPath(const QJsonObject& created, int index)
    {
        return QStringLiteral("/file-channel/v1/task-upload/%1/%2/%3/chunk/%4")
            .arg(state_->corpId, created.value("taskId").toString(), created.value("fileId").toString())
            .arg(index, 6, 10, QLatin1Char('0'))
            .toStdString();
    }
    // Where a chunk lies on disk, with the same six-digit name as in the upload URL. The URL names
    // the corp id, whereas the directory is named after the numeric tenant id.
    static QString chunkFilePath(const QJsonObject& created, int index)
    {
        return QStringLiteral("%1/task/node-test/tenant-%2/%3/%4/chunk/%5")
            .arg(server_->dataRoot())
            .arg(state_->tenant)
            .arg(created.value("taskId").toString(), created.value("fileId").toString())
            .arg(index, 6, 10, QLatin1Char('0'));
    }

    struct State {
        QString dbPath;
        QString corpId;
        QString token;
        qint64 tenant = 0;
    };
    static inline std::string* failure_ = nullptr;
    static inline State* state_ = nullptr;
    static inline zulvas_test::ClamdDaemon* clamd_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
    static inline NginxProcess* nginx_ = nullptr;
};

TEST_F(LibraryUploadServer, ChunksStoredByTheProxyAndAcknowledgedEndReady)
{
    // Two full chunks and a remainder of 100 bytes, so the session must count three and the last
    // one is short.
    const QByteArray content = pattern(2 * kChunkSize + 100);
    const QJsonObject created = create(content);
    ASSERT_EQ(created.value("chunkCnt").toInt(), 3);
    ASSERT_EQ(created.value("chunkSize").toInt(), kChunkSize);
    const QString fileId = created.value("fileId").toString();
    for (int i = 0; i < 3; ++i) {
        // mid() stops at the end of the data, so for i = 2 it returns the remaining 100 bytes.
        const QByteArray chunk = content.mid(i * kChunkSize, kChunkSize);
        const httptest::Response put = viaProxy("PUT", chunkUploadPath(created, i), bearer(), chunk);
        ASSERT_TRUE(put.status >= 200 && put.status < 300) << i << ": " << put.status << " " << put.body;
        // The chunk is acknowledged after its PUT has succeeded, since the server learns from this
        // call that the chunk is stored.
        const httptest::ApiReply ack =
            session("acknowledge-library-upload",
                    QJsonObject{{"taskId", created.value("taskId")}, {"fileId", fileId}, {"chunkIdx", i}});
        ASSERT_EQ(ack.status, 200) << ack.raw;
        const QJsonObject data = ack.body.value("data").toObject();
        // The count goes 1, 2, 3, and chunksVerified turns true with the third chunk and not
        // before.
        EXPECT_EQ(data.value("chunkFinCnt").toInt(), i + 1);
        EXPECT_EQ(data.value("chunksVerified").toBool(), i == 2);
    }
    ASSERT_EQ(settledStatus(fileId), QStringLiteral("ready")) << logLinesOf(fileId);
    // Compares the stored hash with that of the whole content, so chunks joined in the wrong order
    // would show here.
    EXPECT_EQ(scalar(QStringLiteral("SELECT sha256 FROM file_library WHERE file_id=?"), {fileId}).toString(),
              sha256Hex(content));

    // The library's own search shows the row with its content ready.
    const httptest::Response search =
        viaProxy("POST", "/api/v2/files/library-files/search-vyrn-file-store-service-file-srh",
                 bearer() + "Content-Type: application/json\r\n", "{}");
    ASSERT_EQ(search.status, 200) << search.body;
    const QJsonArray rows = QJsonDocument::fromJson(QByteArray::fromStdString(search.body))
                                .object()
                                .value("data")
                                .toObject()
                                .value("rows")
                                .toArray();
    // Rows of other files are passed over. Without this flag, a search that does not return the
    // file would pass with nothing checked.
    bool found = false;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        if (row.value("fileId").toString() != fileId)
            continue;
        found = true;
        EXPECT_EQ(row.value("status").toString(), "ready");
        EXPECT_TRUE(row.value("contentReady").toBool());
        EXPECT_EQ(row.value("sha256").toString(), sha256Hex(content));
    }
    EXPECT_TRUE(found) << search.body;

    // A finished session can no longer be cancelled.
    const httptest::ApiReply cancel =
        session("cancel-library-upload", QJsonObject{{"taskId", created.value("taskId")}, {"fileId", fileId}});
    EXPECT_EQ(cancel.status, 409) << cancel.raw;
}

// The antivirus test file goes in as a single chunk written straight to disk, not sent through
// nginx. The acknowledgement and the finalize run are the same as for an ordinary upload.
TEST_F(LibraryUploadServer, FileRefusedByTheAntivirusEndsBlocked)
{
    const QByteArray content = zulvas_test::ClamdDaemon::eicar();
    const QJsonObject created = create(content);
    const QString fileId = created.value("fileId").toString();
    {
        // QFile creates no directories, so this relies on the chunk directory existing once the
        // session has been created. The block closes the file, and so flushes it, before the chunk
        // is acknowledged.
        QFile chunk(chunkFilePath(created, 0));
        ASSERT_TRUE(chunk.open(QIODevice::WriteOnly) && chunk.write(content) == content.size())
            << chunk.fileName().toStdString();
    }
    const httptest::ApiReply ack =
        session("acknowledge-library-upload",
                QJsonObject{{"taskId", created.value("taskId")}, {"fileId", fileId}, {"chunkIdx", 0}});
    ASSERT_EQ(ack.status, 200) << ack.raw;
    // "blocked" is a settled state like "ready", so the wait ends as soon as the scan has refused
    // the file.
    EXPECT_EQ(settledStatus(fileId), QStringLiteral("blocked")) << logLinesOf(fileId);
}

TEST_F(LibraryUploadServer, CancelledSessionIsDeletedAndAudited)
{
    const QJsonObject created = create(pattern(10));
    const QJsonObject ids{{"taskId", created.value("taskId")}, {"fileId", created.value("fileId")}};
    const httptest::ApiReply r = session("cancel-library-upload", ids);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.value("data").toObject().value("deleted").toBool());
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {created.value("fileId")}).toString(),
        QStringLiteral("deleted"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM task WHERE task_id=?"), {created.value("taskId")}).toString(),
              QStringLiteral("C"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                    "action_key='file.library.upload.cancel' AND status='success'"))
                  .toInt(),
              1);
    EXPECT_EQ(session("cancel-library-upload", ids).status, 404);
    // Session operations need a JSON object.
    for (const char* op : {"acknowledge-library-upload", "resume-library-upload", "cancel-library-upload"}) {
        const httptest::Response bad =
            viaProxy("POST", kSessions + op, bearer() + "Content-Type: application/json\r\n", "[1]");
        EXPECT_EQ(bad.status, 400) << op;
    }
}

}  // namespace

}  // namespace library_upload_server_test
