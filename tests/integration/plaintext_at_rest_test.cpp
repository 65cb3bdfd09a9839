// With encryption on, a local send leaves no plain text of its file on disk once it is finalized and downloaded:
// the uploaded chunks go when the encrypted copy is verified, the plain final file when it is encrypted, and a
// download is decrypted from the cipher file as it is sent, leaving no plain copy at all. The real zulvas-drogon behind the real
// front proxy, with a private clamd and the OpenSSL bulk provider; the chunk is stored where the front proxy
// stores uploads and acknowledged through the route.
#include "support/clamd_fixture.h"
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "unit/http/http_test_client.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

namespace {

using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

const QByteArray kMarker = QByteArrayLiteral("PLAIN-MARKER-5c1e");

class PlaintextAtRest : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(clamd_.start()) << clamd_.failure().toStdString();
        ASSERT_TRUE(server_.isValid());
        ASSERT_TRUE(nginx_.isValid());
        const QString work = server_.workDir();
        QJsonObject json = zulvas_test::minimalValidConfig(server_.dataRoot());
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"), work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(json, QStringLiteral("antivirus.socketPath"), clamd_.socketPath());
        zulvas_test::setConfigValue(json, QStringLiteral("xfer.pollIntervalMs"), 200);
        zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        configPath_ = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
        ASSERT_FALSE(configPath_.isEmpty());
        const zulvas_test::ProcessResult init =
            server_.run({QStringLiteral("-c"), configPath_, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
        dbPath_ = json.value(QStringLiteral("dbPath")).toString();
        nodeId_ = json.value(QStringLiteral("nodeId")).toString();
        corpId_ = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        {
            TestSql conn(dbPath_);
            zulvas_test::OrgSeeder seed(
                conn.db(),
                json.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8());
            tenantId_ = seed.tenant(corpId_);
            const qint64 alice = seed.user(tenantId_, corpId_, QStringLiteral("alice"));
            token_ = seed.tenantSession(alice, tenantId_, corpId_);
            ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        }
        std::string failure;
        ASSERT_TRUE(zulvas_test::startListening(server_, configPath_, &failure)) << failure;
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx_.port();
        site.serverPort = server_.port();
        site.dataRoot = server_.dataRoot();
        site.errorBridge = true;
        QString err;
        ASSERT_TRUE(nginx_.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
    }

    QJsonObject tool(const QString& command, const QJsonObject& in)
    {
        QProcess p;
        p.start(QStringLiteral(ZULVAS_BUILD_DIR "/tests/pipeline_tool"),
                {QStringLiteral("-c"), configPath_, command,
                 QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact))});
        EXPECT_TRUE(p.waitForFinished(120000));
        return QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
    }

    QString scalar(const QString& sql, const QVariantList& values = {})
    {
        return TestSql(dbPath_).exec(sql, values).toString();
    }

    // The value the query answers once it is one of `ends`, or whatever it answers when the minute is over.
    QString waitFor(const QString& sql, const QVariantList& values, const QStringList& ends)
    {
        QDeadlineTimer deadline(60000);
        QString v;
        while (!deadline.hasExpired()) {
            v = scalar(sql, values);
            if (ends.contains(v))
                break;
            QThread::msleep(50);
        }
        return v;
    }

    httptest::Response download(const QString& taskId, const QString& fileId)
    {
        const std::string target = "/file-channel/v1/task-download/" + corpId_.toStdString() + "/" +
                                   taskId.toStdString() + "/" + fileId.toStdString();
        httptest::Client c;
        const std::string head = "GET " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" +
                                 "Authorization: Bearer " + token_.toStdString() + "\r\n\r\n";
        if (!c.connect("127.0.0.1", nginx_.port()) || !c.send(head))
            return {};
        const auto r = c.read();
        return r ? *r : httptest::Response{};
    }

    // The files below `dir` whose bytes hold the marker.
    static QStringList filesWithMarker(const QString& dir)
    {
        QStringList found;
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            if (f.open(QIODevice::ReadOnly) && f.readAll().contains(kMarker))
                found << QDir(dir).relativeFilePath(path);
        }
        return found;
    }

    zulvas_test::ClamdDaemon clamd_;
    ServerProcess server_;
    zulvas_test::NginxProcess nginx_;
    QString configPath_;
    QString dbPath_;
    QString nodeId_;
    QString corpId_;
    QString token_;
    qint64 tenantId_ = 0;
};

TEST_F(PlaintextAtRest, NoPlainCopyOutlivesFinalizeAndOneDownload)
{
    constexpr int kChunkSize = 4096;
    QByteArray content;
    while (content.size() < 7000)
        content += kMarker + QByteArray::number(content.size()) + ' ';
    const QJsonObject seeded = tool(QStringLiteral("seed-task"),
                                    {{QStringLiteral("username"), QStringLiteral("alice")},
                                     {QStringLiteral("files"), QJsonArray{QJsonObject{
                                                                   {QStringLiteral("name"), QStringLiteral("a.bin")},
                                                                   {QStringLiteral("chunkSize"), kChunkSize},
                                                                   {QStringLiteral("size"), qint64(content.size())}}}}});
    ASSERT_TRUE(seeded.value(QStringLiteral("ok")).toBool())
        << QJsonDocument(seeded).toJson(QJsonDocument::Compact).toStdString();
    const QJsonObject task = seeded.value(QStringLiteral("data")).toObject();
    const QJsonObject file = task.value(QStringLiteral("files")).toArray().at(0).toObject();
    const QString taskId = task.value(QStringLiteral("taskId")).toString();
    const QString fileId = file.value(QStringLiteral("fileId")).toString();
    const qint64 filePk = file.value(QStringLiteral("filePk")).toInteger();
    const QString taskDir = QStringLiteral("%1/task/%2/tenant-%3/%4")
                                .arg(server_.dataRoot(), nodeId_)
                                .arg(tenantId_)
                                .arg(taskId);
    // Two chunks, as the front proxy stores them: the final file is merged from them, so they stay on disk until
    // something releases them (a single chunk could become the final file itself).
    for (int idx = 0; idx * kChunkSize < content.size(); ++idx) {
        SCOPED_TRACE(idx);
        const QString chunk = QStringLiteral("%1/%2/chunk/%3").arg(taskDir, fileId).arg(idx, 6, 10, QLatin1Char('0'));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(chunk).path()));
        QFile out(chunk);
        const QByteArray part = content.mid(idx * kChunkSize, kChunkSize);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(part) == part.size());
        out.close();
        const QJsonObject ack{{QStringLiteral("taskId"), taskId},
                              {QStringLiteral("fileId"), fileId},
                              {QStringLiteral("chunkIdx"), idx}};
        const httptest::ApiReply reply =
            httptest::apiCall(server_.port(), "POST", "/api/v2/transfers/outbound-transfers/acknowledge",
                              QJsonDocument(ack).toJson(QJsonDocument::Compact).toStdString(), token_);
        ASSERT_EQ(reply.status, 200) << reply.raw;
    }
    ASSERT_EQ(waitFor(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk},
                      {QStringLiteral("F"), QStringLiteral("E")}),
              QStringLiteral("F"));
    ASSERT_TRUE(QFileInfo::exists(QStringLiteral("%1/%2/cipher/final.yvok").arg(taskDir, fileId)));

    // The first request is served at once, decrypted from the cipher file as it is sent: no decrypt job runs.
    httptest::Response r = download(taskId, fileId);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(QByteArray::fromStdString(r.body) == content);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE job_type='decrypt_on_download'")),
              QStringLiteral("0"));

    // The chunks went with the verified encryption; no plain copy was ever made for the download.
    QStringList plain = filesWithMarker(taskDir);
    for (QDeadlineTimer deadline(60000); !plain.isEmpty() && !deadline.hasExpired(); plain = filesWithMarker(taskDir))
        QThread::msleep(100);
    EXPECT_TRUE(plain.isEmpty()) << plain.join(QStringLiteral(", ")).toStdString();
    // The ledger marks the chunks deleting, removes them, then marks them deleted in a second transaction: the
    // files can be gone a moment before the row says so.
    EXPECT_EQ(waitFor(QStringLiteral("SELECT group_concat(artifact_type || ':' || state, ',') FROM (SELECT "
                                     "artifact_type, state FROM content_artifact WHERE file_pk=? AND artifact_type IN "
                                     "('chunk','prepared') ORDER BY artifact_type)"),
                      {filePk}, {QStringLiteral("chunk:deleted")})
                  .toStdString(),
              "chunk:deleted");
    // The encrypted copy stays.
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("%1/%2/cipher/final.yvok").arg(taskDir, fileId)));

    const zulvas_test::ProcessResult stopped = server_.stop();
    EXPECT_FALSE(stopped.crashed) << stopped.err.toStdString();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
}

}  // namespace
