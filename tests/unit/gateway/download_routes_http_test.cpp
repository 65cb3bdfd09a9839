// The download routes over HTTP, in-process, with the real gate and sessions: every path registered under its
// declared owner (a conflict ends start-up), JSON routes that never answer HTML and byte routes that never answer
// JSON, the download cookie, the anonymous routes' client address, and a HEAD on the group route whose stream still
// releases its lease.
#include "core/vyrn_drogon_api_declarations.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_download.h"
#include "routes/vyrn_drogon_download_routes.h"
#include "routes/vyrn_drogon_server_routes.h"

#include "unit/auth/session_fixture.h"
#include "unit/http/http_test_client.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <QThreadPool>

#include <vector>

namespace {

const char kPolicy[] = "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

const char* const kDownloadPaths[] = {
    "/api/v2/files/archive-records/download/{archiveId}",
    "/api/v2/file-access/task-download/state",
    "/api/v2/file-access/task-download/authorize",
    "/api/v2/file-access/task-download/operations/create",
    "/api/v2/file-access/task-download/operations/state",
    "/api/v2/file-access/task-download/operations/cancel",
    "/api/v2/file-access/task-download/operations/authorize",
    "/api/v2/file-access/library-extract/create",
    "/api/v2/file-access/library-extract/download/authorize",
    "/api/v2/file-access/group-resource/download/authorize",
    "/api/public/v2/file-access/library-extract/download",
    "/api/public/v2/file-access/task-extract/download",
    "/public/extract/task/{policyId}/{fileId}",
    "/public/extract/library/{policyId}/{fileId}",
    "/extract/library/{policyId}/{fileId}",
    "/group-resource/download/{groupId}/{resourceId}/{fileId}",
};

class DownloadRoutesTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        httptest::ensureQtApp();
        tenantId = addTenant(QStringLiteral("C1"));
        userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("bob"));
        token = mintTenantSession(userId, tenantId, QStringLiteral("C1")).token;
        // An archive root opens the archive module, so an unknown archive is looked up (and not found).
        config.archive.rootDir = config.dataRoot + QStringLiteral("/archive");
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        registerVyrnDrogonDownloadRoutes(config);
        ASSERT_TRUE(server.start());
    }
    void TearDown() override
    {
        setLibraryDownloadRuleForTesting({});
        vyrnDrogonGuardedRequestPool().waitForDone();
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        IdentityDbTest::TearDown();
    }

    std::optional<httptest::Response> call(const std::string& method, const std::string& target,
                                           const std::string& headers = {}, const std::string& body = {})
    {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return httptest::roundTrip(server.port(), request, method == "HEAD");
    }
    std::string bearer() const { return "Authorization: Bearer " + token.toStdString() + "\r\n"; }
    static bool isPage(const httptest::Response& r)
    {
        return r.header("Content-Type") == "text/html; charset=utf-8" && r.header("Cache-Control") == "no-store" &&
               r.header("X-Content-Type-Options") == "nosniff" && r.header("Content-Security-Policy") == kPolicy &&
               r.body.find("<html") != std::string::npos;
    }
    static bool isJson(const httptest::Response& r)
    {
        return r.header("Content-Type").rfind("application/json", 0) == 0 &&
               QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).isObject();
    }
    static QString errOf(const httptest::Response& r)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().value("err").toString();
    }
    qint64 addContentObject()
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return run(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, origin_kind, origin_key, "
                                  "created_at, updated_at) VALUES('obj-1', 'C1', ?, 'library', 'k', ?, ?)"),
                   {tenantId, now, now})
            .lastInsertId()
            .toLongLong();
    }

    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    qint64 tenantId = 0;
    qint64 userId = 0;
    QString token;
};

TEST_F(DownloadRoutesTest, EveryDownloadPathIsRegisteredUnderItsDeclaredOwner)
{
    for (const char* path : kDownloadPaths) {
        const VyrnApiDeclaration* row = findApiDeclaration(path);
        ASSERT_NE(row, nullptr) << path;
        // The same owner again is no new registration.
        EXPECT_FALSE(vyrnDrogonClaimRoute(QString::fromLatin1(path), QString::fromLatin1(row->owner))) << path;
    }
}

using DownloadRoutesDeathTest = DownloadRoutesTest;

TEST_F(DownloadRoutesDeathTest, APathHeldByAnotherOwnerStopsStartUp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zhttp::HttpApp fresh;  // the fixture's server already holds the routes
    vyrnDrogonSetHttpApp(&fresh);
    vyrnDrogonResetRouteRegistryForTesting();
    vyrnDrogonClaimRoute(QStringLiteral("/extract/library/{policyId}/{fileId}"), QStringLiteral("VyrnOther::op"));
    EXPECT_DEATH(registerVyrnDrogonDownloadRoutes(config),
                 "drogon route registration conflict path=/extract/library/\\{policyId\\}/\\{fileId\\} "
                 "existing_owner=VyrnOther::op");
}

TEST_F(DownloadRoutesTest, JsonRoutesAnswerJsonAndTheTaskRoutesNeedABody)
{
    auto r = call("GET", "/api/v2/file-access/task-download/state", bearer());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(isJson(*r));
    EXPECT_EQ(errOf(*r), QStringLiteral("bad_json"));
    // Without credentials: the JSON refusal, not a page.
    r = call("POST", "/api/v2/file-access/task-download/operations/create", {}, "{}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(isJson(*r));
    // The library routes read the URL query when there is no body, and reach their service.
    QJsonObject seen;
    setLibraryDownloadRuleForTesting({[&seen](const QString& op, const AuthUser*, const QJsonObject& body,
                                              VyrnFileLibraryDownload*, VyrnTaskExtractDownload*, QJsonObject* result,
                                              QString*, int*) {
        seen = body;
        seen.insert(QStringLiteral("_op"), op);
        *result = QJsonObject{{QStringLiteral("ok"), true}};
        return true;
    }});
    r = call("GET", "/api/v2/file-access/library-extract/create?fileId=LF-1", bearer());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(isJson(*r));
    EXPECT_EQ(seen.value(QStringLiteral("fileId")).toString(), QStringLiteral("LF-1"));
    EXPECT_EQ(seen.value(QStringLiteral("_op")).toString(), QStringLiteral("fileExtractCreate"));
    // The anonymous ones get the request's own address, whatever the client claims.
    r = call("POST", "/api/public/v2/file-access/library-extract/download", "Content-Type: application/json\r\n",
             R"({"policyId":"P","_publicClientIp":"203.0.113.9"})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(seen.value(QStringLiteral("_publicClientIp")).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(seen.value(QStringLiteral("_op")).toString(), QStringLiteral("fileExtractDownloadPublic"));
}

TEST_F(DownloadRoutesTest, ByteRoutesRefuseWithThePage)
{
    struct Case {
        const char* name;
        const char* method;
        std::string target;
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"library share without credentials", "GET", "/extract/library/P1/F1", {}, 401},
        {"archive without credentials", "GET", "/api/v2/files/archive-records/download/A1", {}, 401},
        {"unknown archive", "GET", "/api/v2/files/archive-records/download/A-none", bearer(), 404},
        {"unknown archive by cookie", "GET", "/api/v2/files/archive-records/download/A-none",
         "Cookie: vyr_download_token=" + token.toStdString() + "\r\n", 404},
        {"unknown library share", "GET", "/extract/library/P1/F1", bearer(), 404},
        {"group resource of no workspace", "GET", "/group-resource/download/G/R/F", bearer(), 403},
        {"unknown public library share", "GET", "/public/extract/library/P1/F1", {}, 404},
        {"unknown public task share", "GET", "/public/extract/task/P1/F1", {}, 404},
    };
    for (const Case& c : cases) {
        const auto r = call(c.method, c.target, c.headers);
        ASSERT_TRUE(r.has_value()) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_TRUE(isPage(*r)) << c.name << ": " << r->body;
        EXPECT_FALSE(r->header("X-Vyr-Error").empty()) << c.name << ": the page names its code to scripts too";

        // A program that asks for JSON gets the envelope, with the same status and code, and the same headers of
        // every answer in place of stored bytes; a browser's Accept (which also lists JSON) keeps the page.
        const auto json = call(c.method, c.target, c.headers + "Accept: application/json\r\n");
        ASSERT_TRUE(json.has_value()) << c.name;
        EXPECT_EQ(json->status, c.status) << c.name;
        EXPECT_TRUE(isJson(*json)) << c.name << ": " << json->body;
        EXPECT_EQ(errOf(*json).toStdString(), json->header("X-Vyr-Error")) << c.name;
        EXPECT_EQ(json->header("X-Vyr-Error"), r->header("X-Vyr-Error")) << c.name;
        EXPECT_EQ(json->header("Cache-Control"), "no-store") << c.name;
        EXPECT_EQ(json->header("X-Content-Type-Options"), "nosniff") << c.name;
        EXPECT_EQ(json->header("Content-Security-Policy"), kPolicy) << c.name;
        const auto browser =
            call(c.method, c.target, c.headers + "Accept: text/html,application/json;q=0.9,*/*;q=0.8\r\n");
        ASSERT_TRUE(browser.has_value()) << c.name;
        EXPECT_TRUE(isPage(*browser)) << c.name;
    }
}

TEST_F(DownloadRoutesTest, AHeadOnTheGroupRouteTakesTheGetRoadAndStillReleasesItsLease)
{
    const qint64 objectId = addContentObject();
    const QString path = config.dataRoot + QStringLiteral("/lib/report.pdf");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(5000, 'p'));
    f.close();
    QJsonObject seen;
    setLibraryDownloadRuleForTesting({[&](const QString&, const AuthUser*, const QJsonObject& body,
                                          VyrnFileLibraryDownload* record, VyrnTaskExtractDownload*, QJsonObject*,
                                          QString*, int*) {
        seen = body;
        record->fileId = body.value(QStringLiteral("fileId")).toString();
        record->fileName = QStringLiteral("report.pdf");
        record->contentPath = path;
        record->corpId = QStringLiteral("C1");
        record->tenantId = tenantId;
        record->contentObjectId = objectId;
        return true;
    }});
    auto r = call("HEAD", "/group-resource/download/G1/R1/F1", bearer());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), "5000");
    EXPECT_EQ(r->header("Accept-Ranges"), "none");
    // The bytes go out as opaque, not as the name's type, under the sandboxing policy.
    EXPECT_EQ(r->header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Content-Security-Policy"), kPolicy);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(seen.value(QStringLiteral("groupId")).toString(), QStringLiteral("G1"));
    EXPECT_EQ(seen.value(QStringLiteral("corpId")).toString(), QStringLiteral("C1"));
    // The final call comes on the stream's own thread after the answer: wait for the release it writes.
    QString reason;
    for (int i = 0; i < 500 && reason.isEmpty(); ++i) {
        reason = scalar(QStringLiteral("SELECT COALESCE(release_reason, '') FROM processing_lease")).toString();
        if (reason.isEmpty())
            QThread::msleep(10);
    }
    EXPECT_EQ(reason, QStringLiteral("download_stream_finished"));

    // GET: the whole file, whatever Range says.
    r = call("GET", "/group-resource/download/G1/R1/F1", bearer() + "Range: bytes=0-1\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::string(5000, 'p'));
    EXPECT_EQ(r->header("X-Accel-Buffering"), "no");
    EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");
}

}  // namespace
