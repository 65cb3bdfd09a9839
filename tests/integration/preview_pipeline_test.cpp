// Previews of files that came the whole upload road: the real zulvas-drogon behind a real nginx front, encryption on
// (OpenSSL bulk provider), a private clamd. A clean text file is uploaded in chunks through nginx, committed,
// scanned and encrypted by finalize, and its task approved by an administrator; its preview is "processing" while the
// decrypt worker prepares the plain copy and "ready" afterwards, when the resource route returns the uploaded bytes
// (and refuses a platform caller). A text file that carries the EICAR string is blocked by the scan and its preview
// says so.
#include "support/clamd_fixture.h"
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "upload/vyrn_upload_hash.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <string>

namespace preview_pipeline_test {

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kChunkSize;
// The common prefix of the calls upload() makes in turn: create, chunk-manifest/batch, acknowledge
// for each chunk, then chunk-manifest/commit.
const std::string kOut = "/api/v2/transfers/outbound-transfers/";

// The hex form for JSON fields. The Merkle calculation takes raw digests, so upload() hashes each
// chunk directly for that list.
QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The processes are plain members, so each test gets its own scanner, server, proxy and database,
// and can stop the server or edit rows without affecting another test.
class PreviewPipeline : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        // Skipping in SetUp() leaves the function and also keeps the test body from running, so a
        // machine without nginx reports a skip and not a failure.
        if (zulvas_test::nginxBinary().isEmpty())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(clamd_.start()) << clamd_.failure().toStdString();
        const QString work = server_.workDir();
        const QString socket = clamd_.socketPath();
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server_, [&](QJsonObject& c) {
            // upload() cuts the content and computes the Merkle root with this same constant, so
            // the two sides must agree on it for chunk indexes, lengths and the root to match.
            zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunkSize);
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.enabled"), true);
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
            // The key file and the control state live under the server's work directory, which
            // keeps them private to this run.
            zulvas_test::setConfigValue(c, QStringLiteral("crypto.masterKeyPath"),
                                        work + QStringLiteral("/keys/m.json"));
            zulvas_test::setConfigValue(c, QStringLiteral("antivirus.socketPath"), socket);
            zulvas_test::setConfigValue(c, QStringLiteral("storage.controlStatePath"),
                                        work + QStringLiteral("/state/control.json"));
        });
        ASSERT_TRUE(init.failure.empty()) << init.failure;
        dbPath_ = init.dbPath;
        corpId_ = init.corpId;
        {
            // Everything is seeded before the server starts, and the block ends the connection's
            // life by then.
            TestSql conn(dbPath_);
            OrgSeeder seed(conn.db(), init.sessionPepper);
            tenant_ = seed.tenant(corpId_);
            const qint64 alice = seed.user(tenant_, corpId_, QStringLiteral("alice"));
            // Only has to exist as the recipient of the transfer; no session is made for him.
            seed.user(tenant_, corpId_, QStringLiteral("bob"));
            // The "admin" role is what ties amy to the approval policy inserted below, whose
            // single level names that role as the actor.
            const qint64 amy = seed.user(tenant_, corpId_, QStringLiteral("amy"), QStringLiteral("admin"));
            approverToken_ = seed.tenantSession(amy, tenant_, corpId_);
            // One level with one role means that a single approval from amy settles a task.
            // Without a matching approver the test could not carry the clean task through the
            // approval route.
            seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                     "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                     "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                      {corpId_, tenant_});
            token_ = seed.tenantSession(alice, tenant_, corpId_);
            // A valid session of another kind: it lets the test show that the resource route
            // refuses the caller's plane, not merely a bad token.
            platformToken_ = seed.platformSession(seed.platformAccount(QStringLiteral("root")));
            ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        }
        // The && skips the wait when the process did not even start. The message is built only on
        // failure, so stop() does not touch a server that came up properly.
        ASSERT_TRUE(
            server_.start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(server_.port())}) &&
            server_.waitForListening())
            << server_.stop().err.toStdString();
        zulvas_test::FrontProxySite site;
        site.listenPort = nginx_.port();
        site.serverPort = server_.port();
        site.dataRoot = server_.dataRoot();
        QString err;
        ASSERT_TRUE(nginx_.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
    }

    // Opens a new connection for each request. The headers argument must be complete lines ending
    // in CRLF, because Content-Length follows directly. If the exchange fails, a default Response
    // comes back and the caller's status check has to catch it.
    httptest::Response viaProxy(const std::string& method, const std::string& target, const std::string& headers,
                                const QByteArray& body = {})
    {
        httptest::Client c;
        const std::string head = method + " " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" + headers +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!c.connect("127.0.0.1", nginx_.port()) || !c.send(head + body.toStdString()))
            return {};
        const auto r = c.read(method == "HEAD");
        return r ? *r : httptest::Response{};
    }
    static std::string bearerOf(const QString& token)
    {
        return "Authorization: Bearer " + token.toStdString() + "\r\n";
    }
    httptest::ApiReply api(const std::string& path, const QJsonObject& body, const QString& token)
    {
        const httptest::Response r = viaProxy("POST", path, bearerOf(token) + "Content-Type: application/json\r\n",
                                              QJsonDocument(body).toJson(QJsonDocument::Compact));
        httptest::ApiReply out;
        out.status = r.status;
        // The raw text is kept beside the parsed object because a proxy error page is not JSON:
        // body would be empty, while raw still shows what was answered.
        out.raw = r.body;
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        return out;
    }

    struct Uploaded {
        QString taskId;
        QString fileId;
        // The row key used by the SQL checks, whereas the API knows the file by the two string
        // ids. It is 0 when no row was found.
        qint64 filePk = 0;
    };
    // A task of alice's to bob with one file, uploaded chunk by chunk through nginx and committed.
    Uploaded upload(const QString& name, const QByteArray& content)
    {
        // The checks in this function are non-fatal because the fatal ones need a void function.
        // After a failure it carries on with empty ids, so the first reported failure is the one
        // to look at.
        Uploaded out;
        // The name is pasted into JSON text unescaped, so it must not contain quotes or
        // backslashes; broken JSON would become an empty object and a refused create. %1 occurs
        // twice, giving the total and the only file the same size.
        const QJsonObject create =
            QJsonDocument::fromJson(QStringLiteral(R"({"recipients":["bob"],"subject":"Notes","dst":"bob",)"
                                                   R"("fileList":{"fileCnt":1,"totalSize":%1,"fileList":[{"name":)"
                                                   R"("%2","size":%1,"hashScheme":"chunk-merkle-v1"}]}})")
                                        .arg(content.size())
                                        .arg(name)
                                        .toUtf8())
                .object();
        const httptest::ApiReply created = api(kOut + "create", create, token_);
        EXPECT_EQ(created.status, 200) << created.raw;
        const QJsonObject data = created.body.value("data").toObject();
        out.taskId = data.value("taskId").toString();
        out.fileId = data.value("files").toArray().at(0).toObject().value("fileId").toString();
        QList<QByteArray> chunks;
        // Content of two and a half chunks gives three pieces, the last one half as long. Empty
        // content gives none, and then nothing would be uploaded.
        for (qint64 at = 0; at < content.size(); at += kChunkSize)
            chunks.append(content.mid(at, kChunkSize));
        // Two views of the same chunks, filled together: leaves goes to the server with hex
        // hashes, merkle feeds the local root calculation with raw ones. Index, length and hash
        // must agree in both, or the root will not match the manifest.
        QJsonArray leaves;
        QList<UploadMerkleChunk> merkle;
        for (int i = 0; i < chunks.size(); ++i) {
            // The chunk index is written with six digits, so chunk 12 is stored under "000012".
            const std::string path = "/file-channel/v1/task-upload/" + corpId_.toStdString() + "/" +
                                     out.taskId.toStdString() + "/" + out.fileId.toStdString() + "/chunk/" +
                                     QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0')).toStdString();
            const httptest::Response put = viaProxy("PUT", path, bearerOf(token_), chunks[i]);
            EXPECT_EQ(put.status, 201) << put.body;
            leaves.append(
                QJsonObject{{"chunkIdx", i}, {"chunkLength", chunks[i].size()}, {"chunkSha256", sha256Hex(chunks[i])}});
            merkle.append(UploadMerkleChunk{i, chunks[i].size(),
                                            QCryptographicHash::hash(chunks[i], QCryptographicHash::Sha256)});
        }
        QString merkleErr;
        // The root is calculated on the client side from the chunks as they were sent. An empty
        // result means it could not be built, with the reason in merkleErr.
        const QString root = uploadMerkleRoot(content.size(), kChunkSize, merkle, &merkleErr);
        EXPECT_FALSE(root.isEmpty()) << merkleErr.toStdString();
        // The whole manifest is sent before the first acknowledgement; each acknowledgement then
        // repeats the length and hash that the manifest gave for its chunk.
        httptest::ApiReply a = api(kOut + "chunk-manifest/batch",
                                   {{"taskId", out.taskId}, {"fileId", out.fileId}, {"chunks", leaves}}, token_);
        EXPECT_EQ(a.status, 200) << a.raw;
        for (int i = 0; i < chunks.size(); ++i) {
            a = api(kOut + "acknowledge",
                    {{"taskId", out.taskId},
                     {"fileId", out.fileId},
                     {"chunkIdx", i},
                     {"chunkLength", chunks[i].size()},
                     {"chunkSha256", sha256Hex(chunks[i])}},
                    token_);
            EXPECT_EQ(a.status, 200) << a.raw;
        }
        // Sent last, once every chunk is stored and acknowledged: the leaf count and root close
        // the manifest and leave the file to finalize.
        a = api(kOut + "chunk-manifest/commit",
                {{"taskId", out.taskId},
                 {"fileId", out.fileId},
                 {"manifestLeafCount", int(chunks.size())},
                 {"merkleRoot", root}},
                token_);
        EXPECT_EQ(a.status, 200) << a.raw;
        // The API gives only string ids, so the row key is read from the database. The join ties
        // the file id to its own task.
        out.filePk = TestSql(dbPath_)
                         .exec(QStringLiteral("SELECT f.id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE "
                                              "t.task_id=? AND f.file_id=?"),
                               {out.taskId, out.fileId})
                         .toLongLong();
        return out;
    }

    // The file's status once finalize has settled it ("F" or "E"), or whatever it holds after the deadline.
    QString settledStatus(qint64 filePk)
    {
        // Up to 90 seconds, since finalize scans and encrypts the file first. On a timeout the
        // last status is returned, so the caller's comparison prints where the file got stuck.
        QDeadlineTimer deadline(90000);
        QString status;
        while (!deadline.hasExpired()) {
            status =
                TestSql(dbPath_).exec(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString();
            if (status == QLatin1String("F") || status == QLatin1String("E"))
                break;
            QThread::msleep(50);
        }
        return status;
    }

    QJsonObject open(const Uploaded& f)
    {
        // Each call is a complete new open as alice. A blocked file also answers 200, with the
        // refusal in "state" and "reason", so the status check holds for both files of the test.
        const httptest::ApiReply r = api("/api/v2/file-access/preview/open",
                                         {{"sourceType", "task"}, {"taskId", f.taskId}, {"fileId", f.fileId}}, token_);
        EXPECT_EQ(r.status, 200) << r.raw;
        return r.body.value("data").toObject();
    }

    // Declaration order matters: members are destroyed in reverse, so nginx goes before the server
    // it forwards to, and the server before the scanner it uses.
    zulvas_test::ClamdDaemon clamd_;
    ServerProcess server_;
    NginxProcess nginx_;
    QString dbPath_;
    QString corpId_;
    qint64 tenant_ = 0;
    QString token_;
    QString platformToken_;
    QString approverToken_;
};

TEST_F(PreviewPipeline, AnEncryptedTextIsPreviewedOnceDecryptedAndAnInfectedOneNever)
{
    QByteArray clean;
    // Whole lines are added until three chunks are filled, and the last line normally runs over
    // into a short fourth. The line numbers make every chunk different, so a swapped or repeated
    // chunk would show in the final comparison.
    for (int line = 0; clean.size() < 3 * kChunkSize; ++line)
        clean += QStringLiteral("line %1 of the meeting notes\n").arg(line).toUtf8();
    const Uploaded notes = upload(QStringLiteral("notes.txt"), clean);
    const QByteArray infected = "prefix " + zulvas_test::ClamdDaemon::eicar() + " suffix\n";
    const Uploaded bad = upload(QStringLiteral("bad.txt"), infected);
    // Both files must be settled before approval is looked at, since the clean task is only
    // submitted after finalize. The server is stopped for its log only if this check fails.
    ASSERT_EQ(settledStatus(notes.filePk), QStringLiteral("F")) << server_.stop().err.right(3000).toStdString();
    ASSERT_EQ(settledStatus(bad.filePk), QStringLiteral("E"));

    // The clean task went for approval once its file was in; the administrator approves it. The infected task
    // never completes, so nothing submits it: it is approved in SQL to show that the scan alone blocks its preview.
    TestSql sql(dbPath_);
    // Filtering on 'pending' makes this a check too: an empty id means that the finished upload
    // did not put the task up for approval.
    const QString requestId =
        sql.exec(QStringLiteral("SELECT approval_request_id FROM task WHERE task_id=? AND approval_status='pending'"),
                 {notes.taskId})
            .toString();
    ASSERT_FALSE(requestId.isEmpty());
    // Approved through the real route with amy's session, so the clean file becomes available the
    // way it would for users; only the infected task takes the SQL shortcut.
    const httptest::ApiReply approved =
        api("/api/v2/approvals/approval-requests/approve", {{"requestId", requestId}}, approverToken_);
    ASSERT_EQ(approved.status, 200) << approved.raw;
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT approval_status FROM task WHERE task_id=?"), {notes.taskId}).toString(),
              QStringLiteral("approved"));
    // With approval out of the way, a refusal of this file can no longer be blamed on a pending
    // request, which gives the reason checked at the end its meaning.
    sql.exec(QStringLiteral("UPDATE task SET approval_status='approved' WHERE task_id=?"), {bad.taskId});
    // Finalize left only the encrypted copy of the clean file.
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {notes.filePk}).toInt(),
              1);

    // While the plain copy is being prepared the preview is "processing" for the decryption; then "ready".
    QJsonObject preview = open(notes);
    // Collects state and reason of every reply before "ready", so the check after the loop can
    // judge the whole wait and not just its last step.
    QStringList seen;
    QDeadlineTimer deadline(60000);
    while (preview.value("state").toString() != QLatin1String("ready") && !deadline.hasExpired()) {
        seen.append(preview.value("state").toString() + QLatin1Char('/') + preview.value("reason").toString());
        // Also asks for the resource while it is still being prepared. The copy may be finished
        // between the open and this request, so 200 is as correct as 202; anything else is not.
        if (preview.value("state").toString() == QLatin1String("processing") &&
            !preview.value("previewId").toString().isEmpty()) {
            const httptest::Response pending = viaProxy(
                "GET", "/api/v2/file-access/preview/resource/" + preview.value("previewId").toString().toStdString(),
                bearerOf(token_));
            EXPECT_TRUE(pending.status == 202 || pending.status == 200) << pending.status << pending.body;
        }
        QThread::msleep(50);
        preview = open(notes);
    }
    ASSERT_EQ(preview.value("state").toString(), QStringLiteral("ready"))
        << QJsonDocument(preview).toJson().toStdString();
    // Nothing prepares the plain copy before the first open asks for it, so that open cannot be "ready".
    seen.removeDuplicates();
    // Three waiting replies shrink to one entry and pass. An empty list, meaning the first open
    // was already "ready", fails, and so does any other state or reason seen on the way.
    EXPECT_EQ(seen, QStringList{QStringLiteral("processing/decrypt_pending")});

    const std::string resource =
        "/api/v2/file-access/preview/resource/" + preview.value("previewId").toString().toStdString();
    const httptest::Response body = viaProxy("GET", resource, bearerOf(token_));
    ASSERT_EQ(body.status, 200) << body.body;
    // Equality with the original bytes covers the whole road at once: chunks joined in order,
    // encrypted, decrypted and served without loss.
    EXPECT_EQ(QByteArray::fromStdString(body.body), clean);
    EXPECT_EQ(body.header("Cache-Control"), "no-store");
    // A platform-plane session does not reach the resource.
    EXPECT_EQ(viaProxy("GET", resource, bearerOf(platformToken_)).status, 403);

    // Opened only now, after the clean file has been previewed, so the refusal cannot come from a
    // preview service that does not work at all.
    const QJsonObject blocked = open(bad);
    EXPECT_EQ(blocked.value("state").toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(blocked.value("reason").toString(), QStringLiteral("virus_scan_blocked"));
}

}  // namespace

}  // namespace preview_pipeline_test
