// Audit and task-log exports through the real zulvas-drogon: a filtered export queued by the route is written by
// the export tick, and its file is fetched with curl whole, as byte ranges and by HEAD, refused for the wrong caller,
// job or file, cut off by a client that goes away, and once through the nginx front that consumes the X-Accel headers.
#include "support/byte_range_cases.h"
#include "support/login_support.h"
#include "support/nginx_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <string>

namespace export_download_server_test {

namespace
{

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;
constexpr char kDownload[] = "/api/v2/audit-reporting/export-jobs/download";

// What one curl run gave back. The defaults stand for a run that never finished: a curl killed on
// timeout is returned with exitCode -1, status 0 and no headers or body, so an expected status
// fails against it.
struct CurlReply {
    int exitCode = -1;
    int status = 0;
    QByteArray headers;  // the raw header block, lower-cased names kept as sent
    QByteArray body;

    // Returns the value of the first line whose name matches, in any letter case. Only the first
    // colon splits the line, so a value may hold colons itself, and the status line, which has
    // none, is passed over. A missing header and one sent without a value both give an empty
    // array; hasHeader() tells them apart.
    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }
    bool hasHeader(const QByteArray& name) const
    {
        for (const QByteArray& line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }
};

// All tests share one server, one database and one finished export, built once for the suite.
// Whatever a test leaves behind is seen by the next: the first test counts exactly one
// audit.export.success event, which relies on its running before the tests that queue further
// audit exports.
class ExportDownloadServer : public ::testing::Test
{
  protected:
    // The order matters: initialise() provides the config file, the config is changed on disk, and
    // only then does the server start with it. A step that fails leaves its reason in failure_ and
    // returns early, and SetUp() turns that text into a failure of each test.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        server_ = new LoginServer;
        failure_ = new std::string;
        admin_ = new QString;
        jobId_ = new QString;
        fileName_ = new QString;
        if (!server_->initialise(QStringLiteral("single"), failure_))
            return;
        // The export tick runs only while every volume takes writes, whatever the machine's disk holds.
        QFile file(server_->configPath());
        file.open(QIODevice::ReadOnly);
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        for (const char* key :
             {"storage.dataStopLineBytes", "storage.systemStopLineBytes", "storage.recoveryHysteresisBytes"})
            zulvas_test::setConfigValue(config, QLatin1String(key), 1);
        zulvas_test::writeConfigJson(server_->configPath(), config);
        if (!server_->start(failure_))
            return;
        *admin_ = login("boot-admin", LoginServer::kBootstrapPassword);
        const auto queued = call("GET", "/api/v2/audit-reporting/export-jobs/export-audit-export?kw=", "");
        if (queued.status != 200) {
            *failure_ = "export not queued: " + queued.raw;
            return;
        }
        *jobId_ = queued.body.value("data").toObject().value("jobId").toString();
        // A timeout comes back as an empty object, so the missing file name is what reveals it.
        const QJsonObject done = waitForExport(*jobId_);
        *fileName_ = done.value("fileName").toString();
        if (fileName_->isEmpty())
            *failure_ = "the export tick did not finish the job";
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete failure_;
        delete admin_;
        delete jobId_;
        delete fileName_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so the tests may use the
        // shared job id and file name without checking them again.
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    // The JSON is put together as plain text, so user and password must not contain quotes or
    // backslashes. A refused login gives an empty string, since the reply then has no token to
    // read.
    static QString login(const char* user, const char* password)
    {
        const auto r = httptest::apiCall(server_->port(), "POST", kLogin,
                                         std::string(R"({"username":")") + user + R"(","passwd":")" + password +
                                             R"(","corpId":")" + server_->corpId().toStdString() + "\"}",
                                         QString());
        return r.body.value("data").toObject().value("token").toString();
    }
    // An empty token means the admin's. A request without a login cannot be sent this way, and a
    // token left empty by a failed login would act as the admin.
    static httptest::ApiReply call(const char* method, const std::string& path, const std::string& body,
                                   const QString& token = QString())
    {
        return httptest::apiCall(server_->port(), method, path, body, token.isEmpty() ? *admin_ : token);
    }
    // The result object once the job succeeded; {} when it did not within 30 s.
    static QJsonObject waitForExport(const QString& jobId)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // Each status other than 200 counts as "not yet", so a job that has failed for good
            // also uses up the whole wait before the empty object is returned.
            const auto r = call("POST", "/api/v2/audit-reporting/export-jobs/result/read",
                                "{\"jobId\":\"" + jobId.toStdString() + "\"}");
            if (r.status == 200)
                return r.body.value("data").toObject();
            QThread::msleep(100);
        }
        return QJsonObject();
    }
    // Holds for audit exports only; task-log exports lie in log-export, so their test builds its
    // own path.
    static QString exportPath(const QString& name)
    {
        return server_->process().dataRoot() + "/audit-export/" + name;
    }
    // Reads the file from disk rather than through the server, which gives the downloads something
    // independent to be compared with. A file that cannot be opened yields an empty array.
    static QByteArray fileBytes(const QString& name)
    {
        QFile f(exportPath(name));
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    static QString url(quint16 port, const QString& jobId)
    {
        // The job id goes in unescaped, so a caller can pass "%20" to send a blank. Path and id
        // must be filled in by the one two-argument arg() call: in a further chained arg(), the
        // "%20" of an id already inserted would be taken for a place marker.
        return QStringLiteral("http://127.0.0.1:%1%2?jobId=%3").arg(port).arg(QLatin1String(kDownload), jobId);
    }
    static CurlReply curl(const QStringList& extra, const QString& target, const QString& token = QString(),
                          int timeoutSeconds = 60)
    {
        // The directory and both files vanish when the function returns, so headers and body are
        // read into the reply before that.
        QTemporaryDir tmp;
        const QString headerFile = tmp.filePath("h");
        const QString bodyFile = tmp.filePath("b");
        QProcess p;
        // Headers and body each go to a file of their own, which leaves standard output to the
        // status code printed by -w. The extra options come before the target, and an empty token
        // again means the admin's.
        p.start(QStringLiteral("curl"), QStringList{"-sS", "-D", headerFile, "-o", bodyFile, "-w", "%{http_code}", "-H",
                                                    "Authorization: Bearer " + (token.isEmpty() ? *admin_ : token)} +
                                            extra + QStringList{target});
        CurlReply r;
        if (!p.waitForFinished(timeoutSeconds * 1000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.exitCode = p.exitCode();
        r.status = p.readAllStandardOutput().trimmed().toInt();
        QFile h(headerFile);
        if (h.open(QIODevice::ReadOnly))
            r.headers = h.readAll();
        QFile b(bodyFile);
        if (b.open(QIODevice::ReadOnly))
            r.body = b.readAll();
        return r;
    }
    static CurlReply download(const QStringList& extra = {}, const QString& jobId = QString())
    {
        // The test is for null, not for empty: leaving out the job id picks the shared export,
        // while an empty but non-null string would be sent as it is.
        return curl(extra, url(server_->port(), jobId.isNull() ? *jobId_ : jobId));
    }

    static LoginServer* server_;
    static std::string* failure_;
    static QString* admin_;
    static QString* jobId_;
    static QString* fileName_;
};

LoginServer* ExportDownloadServer::server_ = nullptr;
std::string* ExportDownloadServer::failure_ = nullptr;
QString* ExportDownloadServer::admin_ = nullptr;
QString* ExportDownloadServer::jobId_ = nullptr;
QString* ExportDownloadServer::fileName_ = nullptr;

TEST_F(ExportDownloadServer, TheTickWritesTheFileAndTheDownloadSendsIt)
{
    const QByteArray bytes = fileBytes(*fileName_);
    ASSERT_FALSE(bytes.isEmpty());
    // The column line has to begin at the very first byte, so a byte order mark in front of it
    // would fail here, and so would a line ending without the carriage return.
    EXPECT_TRUE(bytes.startsWith("event_id,event_type,severity,corp_id,node_id,username,source_ip,task_id,file_id,"
                                 "src_address,dst_address,status,error_code,event_category,action_key,"
                                 "target_fingerprint,created_at\r\n"));
    // The job has already finished, so the first poll returns and this merely reads the stored
    // result. Its sha256 must match the bytes on disk as lower-case hex.
    const QJsonObject result = waitForExport(*jobId_);
    EXPECT_EQ(result.value("sha256").toString().toLatin1(),
              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    LoginTestDb db(server_->dbPath());
    EXPECT_EQ(db.exec("SELECT last_status FROM audit_export_job").toString(), "success");
    EXPECT_EQ(db.exec("SELECT COUNT(*) FROM audit_event WHERE event_type='audit.export.success'").toInt(), 1);

    const CurlReply r = download();
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    // The plain and the extended form carry the same text, because the generated name needs no
    // percent escapes.
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename=\"" + fileName_->toLatin1() + "\"; filename*=UTF-8''" + fileName_->toLatin1());
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Content-Length"), QByteArray::number(bytes.size()));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
    EXPECT_FALSE(r.hasHeader("X-Accel-Limit-Rate")) << "no byte policy applies";
    EXPECT_FALSE(r.hasHeader("Content-Range"));
    EXPECT_EQ(r.header("Connection").toLower(), "close");

    // With -I curl writes the header block to the -o file too, so the body of this reply is not
    // empty. That is why the check looks for a column name of the CSV instead of expecting no
    // body.
    const CurlReply head = download({"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_FALSE(head.body.contains("event_id")) << "curl -I keeps only the header block";
    // The HEAD reply is expected without the CSV type, so Content-Type is missing from the list of
    // headers compared with the GET reply below.
    EXPECT_FALSE(head.header("Content-Type").contains("text/csv")) << head.headers.toStdString();
    for (const char* name : {"Content-Disposition", "Cache-Control", "Content-Length", "Accept-Ranges",
                             "X-Accel-Buffering", "X-Content-Type-Options"})
        EXPECT_EQ(head.header(name), r.header(name)) << name;
}

TEST_F(ExportDownloadServer, SingleByteRanges)
{
    const QByteArray bytes = fileBytes(*fileName_);
    const qint64 size = bytes.size();
    // The suffix case asks for the last 100 bytes; only a longer file makes that a true part of
    // it.
    ASSERT_GT(size, 100);
    const QString all = QString::number(size);
    // For a file of 1000 bytes, "bytes=-100" gives 900-999, "bytes=10-1500" is cut to 10-999 (990
    // bytes), and "bytes=-1005" gives the whole file. "bytes=1000-" starts one past the last byte
    // and is refused. The offsets are not used in the 416 rows.
    const struct {
        QString range;
        int status;
        qint64 from;
        qint64 length;
    } cases[] = {
        {"bytes=0-", 206, 0, size},
        {"bytes=-100", 206, size - 100, 100},
        {"BYTES=0-9", 206, 0, 10},
        {"bytes=10-" + QString::number(size + 500), 206, 10, size - 10},
        {"bytes=-" + QString::number(size + 5), 206, 0, size},
        {"bytes=-0", 416, 0, 0},
        {"bytes=5-2", 416, 0, 0},
        {"bytes=" + all + "-", 416, 0, 0},
        {"bytes=0-1,5-6", 416, 0, 0},
        {"items=0-1", 416, 0, 0},
    };
    for (const auto& c : cases) {
        const CurlReply r = download({"-H", "Range: " + c.range});
        EXPECT_EQ(r.status, c.status) << c.range.toStdString();
        if (c.status == 206) {
            // The end position in Content-Range is inclusive, hence the minus one: from 10 with
            // length 990 in a file of 1000 bytes reads "bytes 10-999/1000".
            EXPECT_EQ(r.body, bytes.mid(c.from, c.length)) << c.range.toStdString();
            EXPECT_EQ(r.header("Content-Range"),
                      QStringLiteral("bytes %1-%2/%3").arg(c.from).arg(c.from + c.length - 1).arg(size).toLatin1())
                << c.range.toStdString();
            EXPECT_EQ(r.header("Content-Length"), QByteArray::number(c.length));
        } else {
            EXPECT_TRUE(r.body.isEmpty()) << c.range.toStdString();
            EXPECT_EQ(r.header("Content-Range"), "bytes */" + all.toLatin1());
            EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
        }
    }
    // What is not one range is refused as every byte road refuses it.
    for (const std::string& range : notOneByteRange(size)) {
        const CurlReply r = download({"-H", QString::fromStdString("Range: " + range)});
        EXPECT_EQ(r.status, 416) << range;
        EXPECT_EQ(r.header("Content-Range"), "bytes */" + all.toLatin1()) << range;
        EXPECT_TRUE(r.body.isEmpty()) << range;
    }
    // HEAD honours the range as GET does: Content-Length is that of the ten-byte part, not of the
    // file.
    const CurlReply head = download({"-I", "-H", "Range: bytes=0-9"});
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-9/" + all.toLatin1());
    EXPECT_FALSE(head.body.contains("event_id"));
}

TEST_F(ExportDownloadServer, RefusalsOfTheDownload)
{
    ASSERT_GT(server_->addUser("viewer", "Viewer-pass1"), 0);
    const QString viewer = login("viewer", "Viewer-pass1");
    // Without this check an empty token would fall back to the admin in curl(), and the permission
    // case would test the wrong caller.
    ASSERT_FALSE(viewer.isEmpty());
    LoginTestDb db(server_->dbPath());
    const QString tenant = db.exec("SELECT id FROM tenant_corp WHERE corp_id=?", {server_->corpId()}).toString();
    // The rows are written straight into the job table, as the states wanted are hard to hold with
    // real jobs. next_run_at lies far ahead so that the queued one is still queued when it is
    // asked for, and the id doubles as idempotency key to keep the two rows distinct.
    for (const auto& [id, status] : {std::pair{"QUEUED-1", "queued"}, std::pair{"DEAD-1", "dead"}})
        db.exec("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, "
                "idempotency_key, status, next_run_at, created_at, updated_at) "
                "VALUES(?, 'tenant', ?, 'audit_export', ?, ?, ?, ?, 9999999999, 1, 1)",
                {QString::fromLatin1(id), tenant, tenant, server_->corpId(), QString::fromLatin1(id),
                 QString::fromLatin1(status)});

    // A null token stands for the admin. The first two rows name a job that exists and is
    // finished: a user without the permission gets 403, while the admin asking under another
    // corpId gets the same 404 as for an unknown id. A blank id counts as none given.
    const struct {
        QString target;
        const QString* token;
        int status;
        const char* err;
    } cases[] = {
        {url(server_->port(), *jobId_), &viewer, 403, "permission_denied"},
        {url(server_->port(), *jobId_) + "&corpId=other-corp", nullptr, 404, "export_job_not_found"},
        {url(server_->port(), "%20"), nullptr, 400, "export_job_id_required"},
        {url(server_->port(), "no-such-job"), nullptr, 404, "export_job_not_found"},
        {url(server_->port(), "QUEUED-1"), nullptr, 409, "export_job_not_ready"},
        {url(server_->port(), "DEAD-1"), nullptr, 409, "export_job_failed"},
    };
    for (const auto& c : cases) {
        const CurlReply r = curl({}, c.target, c.token ? *c.token : QString());
        EXPECT_EQ(r.status, c.status) << c.target.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("err").toString(), QLatin1String(c.err))
            << c.target.toStdString();
    }
}

// A second export whose file is then tampered with: a changed byte, then a link in place of the file.
TEST_F(ExportDownloadServer, ATamperedFileIsRefused)
{
    // The test makes an export of its own because it ruins the file; the shared one must stay
    // whole for the tests that download it later.
    const auto queued = call("POST", "/api/v2/audit-reporting/export-jobs/run-audit-export-run", "{}");
    ASSERT_EQ(queued.status, 200) << queued.raw;
    const QString jobId = queued.body.value("data").toObject().value("jobId").toString();
    const QString name = waitForExport(jobId).value("fileName").toString();
    ASSERT_FALSE(name.isEmpty());
    // The untouched file downloads first, so the refusals below can only come from the changes
    // made to it.
    ASSERT_EQ(download({}, jobId).status, 200);

    const QString path = exportPath(name);
    QByteArray bytes = fileBytes(name);
    // Swapping "e" and "E" always changes the byte but keeps the length, so comparing sizes alone
    // would not notice it.
    bytes[0] = bytes[0] == 'e' ? 'E' : 'e';
    {
        // The block closes the file, and so flushes it, before the server is asked to read it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    CurlReply r = download({}, jobId);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("err").toString(), "export_job_file_integrity_failed");

    // The link leads to the file that was already altered, yet the expected answer changes from
    // 409 to 410: the link itself is refused, before its content comes into question.
    ASSERT_TRUE(QFile::rename(path, path + ".moved"));
    ASSERT_TRUE(QFile::link(path + ".moved", path));
    r = download({}, jobId);
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("err").toString(), "export_file_unavailable");
}

// A client that stops reading mid-body: the server drops the body and keeps serving.
TEST_F(ExportDownloadServer, AClientThatGoesAwayMidBodyLeavesTheServerServing)
{
    // Enough rows for a body that takes seconds at 10 KiB/s.
    {
        LoginTestDb db(server_->dbPath());
        QString err;
        // The recursive query counts from 1 to 20000 and adds one event per number, each with its
        // own user name and time.
        db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
                "INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, username, created_at, "
                "event_category) SELECT 'bulk.row', 'info', ?, (SELECT id FROM tenant_corp WHERE corp_id=?), "
                "'node', 'user' || i, 1700000000 + i, 'system' FROM n",
                {server_->corpId(), server_->corpId()}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }
    const auto queued = call("POST", "/api/v2/audit-reporting/export-jobs/run-audit-export-run", "{}");
    ASSERT_EQ(queued.status, 200) << queued.raw;
    const QString jobId = queued.body.value("data").toObject().value("jobId").toString();
    const QString name = waitForExport(jobId).value("fileName").toString();
    ASSERT_FALSE(name.isEmpty());
    // At 10 KiB/s, 200000 bytes take about 19 seconds, far more than the one second curl is given
    // below.
    ASSERT_GT(fileBytes(name).size(), 200000);

    QProcess p;
    // The timeout command ends curl after one second and then exits with 124. Had curl finished or
    // failed by itself, its own exit code would appear instead, so 124 proves that the transfer
    // was still running.
    p.start(QStringLiteral("timeout"), QStringList{"1", "curl", "-sS", "-o", "/dev/null", "--limit-rate", "10k", "-H",
                                                   "Authorization: Bearer " + *admin_, url(server_->port(), jobId)});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 124) << "curl was cut off before the body ended";

    // The same job is fetched again in full, which shows that the broken transfer harmed neither
    // the file nor later downloads of it.
    const CurlReply r = download({}, jobId);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fileBytes(name));
    EXPECT_EQ(call("GET", "/health", "").status, 200);
}

TEST_F(ExportDownloadServer, ThroughTheNginxFront)
{
    if (zulvas_test::nginxBinary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    zulvas_test::NginxProcess nginx;
    ASSERT_TRUE(nginx.isValid());
    zulvas_test::FrontProxySite site;
    // nginx listens on its own port and is given the port and data root of the running server, so
    // the request below differs from a direct download only in the port it goes to.
    site.listenPort = nginx.port();
    site.serverPort = server_->port();
    site.dataRoot = server_->process().dataRoot();
    QString err;
    ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
    const CurlReply r = curl({}, url(nginx.port(), *jobId_));
    EXPECT_EQ(r.status, 200) << nginx.errorLog().toStdString();
    EXPECT_EQ(r.body, fileBytes(*fileName_));
    EXPECT_FALSE(r.hasHeader("X-Accel-Buffering")) << "nginx consumes its own headers";
    EXPECT_EQ(r.header("Content-Disposition"),
              "attachment; filename=\"" + fileName_->toLatin1() + "\"; filename*=UTF-8''" + fileName_->toLatin1());
    nginx.stop();
}

// With a download byte rule the front proxy is told the rate; the body still arrives whole.
TEST_F(ExportDownloadServer, AByteRuleIsAnnouncedToTheFront)
{
    LoginTestDb db(server_->dbPath());
    QString err;
    // The rule allows 4000000 bytes in a window of 2 seconds, which the header must state as a
    // rate per second: 4000000 / 2 = 2000000.
    db.exec("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, metric, limit_value, "
            "window_seconds, created_at, updated_at) VALUES(?, (SELECT id FROM tenant_corp WHERE corp_id=?), "
            "'EXPORT-BYTES', 'n', 'download', 'bytes', 4000000, 2, 1, 1)",
            {server_->corpId(), server_->corpId()}, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const CurlReply r = download();
    const CurlReply head = download({"-I"});
    // Both replies are fetched before the rule is removed and checked only afterwards, so a failed
    // check cannot leave it behind. The first test expects no rate header, and the database is
    // shared.
    db.exec("DELETE FROM rate_limit_policy WHERE policy_id='EXPORT-BYTES'");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("X-Accel-Limit-Rate"), "2000000");
    EXPECT_EQ(r.body, fileBytes(*fileName_));
    EXPECT_EQ(head.header("X-Accel-Limit-Rate"), "2000000");
}
}  // namespace

TEST_F(ExportDownloadServer, ATaskLogExportIsWrittenByTheTickAndDownloaded)
{
    const auto queued = call("GET", "/api/v2/audit-reporting/export-jobs/export-log-export?kw=", "");
    ASSERT_EQ(queued.status, 200) << queued.raw;
    const QJsonObject job = queued.body.value("data").toObject();
    // Compared as a JSON value, so the field must be the boolean true; toBool() would not tell a
    // missing field from false.
    EXPECT_EQ(job.value("directExport"), QJsonValue(true));
    const QString jobId = job.value("jobId").toString();
    const QJsonObject done = waitForExport(jobId);
    ASSERT_FALSE(done.isEmpty()) << "the export tick did not finish the log export";
    EXPECT_EQ(done.value("exportType"), QJsonValue("transfer"));
    const QString name = done.value("fileName").toString();
    EXPECT_TRUE(name.startsWith("vyr-log-")) << name.toStdString();
    QFile f(server_->process().dataRoot() + "/log-export/" + name);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    // The column names are compared as UTF-8 bytes from the start of the file, so another encoding
    // or a byte order mark would fail here.
    EXPECT_TRUE(bytes.startsWith(QStringLiteral("任务编号,序号,任务时间,发送地址,接收方,接收地址,标题,文件数量,总大小,"
                                                "事件序号,事件时间,操作者,记录类别,事件,状态,来源,文件编号,说明,原因,"
                                                "哈希,对象投递作业编号\r\n")
                                     .toUtf8()));
    const CurlReply whole = download({}, jobId);
    EXPECT_EQ(whole.status, 200) << whole.headers.toStdString();
    EXPECT_EQ(whole.body, bytes);
}

}  // namespace export_download_server_test
