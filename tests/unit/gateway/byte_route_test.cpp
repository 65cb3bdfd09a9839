// The byte routes' prologue: who each rule admits, the refusal it answers in the route's own form, and the
// connection it opens; run against a fake of the authentication gate (a session is valid only as "Bearer good-token").
#include "unit/db/db_test_util.h"

#include "core/vyrn_http_meta.h"
#include "gateway/vyrn_byte_route.h"
#include "gateway/vyrn_stored_bytes_headers.h"
#include "unit/gateway/fake_session_gate.h"

namespace {

// The refusal the tests hand the prologue: the code as the body, so that a case can read both.
zhttp::HttpResponse codeAsBody(const QString& code, int status)
{
    zhttp::HttpResponse response(status);
    response.setBody(code.toUtf8());
    return response;
}

class ByteRouteTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        config.nodeAuth.trustedProxyIps = {QStringLiteral("127.0.0.1")};
        FakeSessionGate::reset();
    }
};

struct AdmitCase {
    const char* name;
    VyrnByteRule rule;
    const char* peer;
    const char* path;
    zhttp::HttpHeaderList headers;
    const char* gateCode;  // what the fake gate refuses with
    bool admitted;
    int status;        // of the refusal
    const char* code;  // of the refusal
    int gateCalls;
    const char* seenAuthorization;
};

TEST_F(ByteRouteTest, AdmitsEachCallerItsRuleNamesAndRefusesInTheRoutesForm)
{
    const VyrnByteRule session{VyrnByteCaller::Session};
    const VyrnByteRule cookie{VyrnByteCaller::SessionOrDownloadCookie};
    const VyrnByteRule anyone{VyrnByteCaller::Anyone};
    const VyrnByteRule proxy{VyrnByteCaller::FrontProxy};
    const VyrnByteRule stream{VyrnByteCaller::FrontProxy, "nginx-download-stream", false};
    const char* group = "/group-resource/download/g/r/f";
    const AdmitCase cases[] = {
        {"session with a valid bearer", session, "10.0.0.9", group, {{"Authorization", "Bearer good-token"}},
         "session_invalid", true, 200, "", 1, "Bearer good-token"},
        {"session refused with the gate's code", session, "10.0.0.9", group, {{"Authorization", "Bearer bad"}},
         "session_invalid", false, 401, "session_invalid", 1, "Bearer bad"},
        {"a gate without a code is unauthorized", session, "10.0.0.9", group, {}, "", false, 401, "unauthorized", 1,
         ""},
        {"session never reads the cookie", session, "10.0.0.9", group, {{"Cookie", "vyr_download_token=good-token"}},
         "session_invalid", false, 401, "session_invalid", 1, ""},
        {"cookie stands in on a download path", cookie, "10.0.0.9", group,
         {{"Cookie", "vyr_download_token=good-token"}}, "session_invalid", true, 200, "", 1, "Bearer good-token"},
        {"cookie only on the download paths", cookie, "10.0.0.9", "/api/v2/files/archive-records/list",
         {{"Cookie", "vyr_download_token=good-token"}}, "session_invalid", false, 401, "session_invalid", 1, ""},
        {"an Authorization header wins over the cookie", cookie, "10.0.0.9", group,
         {{"Authorization", "Bearer bad"}, {"Cookie", "vyr_download_token=good-token"}}, "session_invalid", false,
         401, "session_invalid", 1, "Bearer bad"},
        {"anyone: no gate", anyone, "10.0.0.9", "/public/extract/task/p/f", {}, "session_invalid", true, 200, "", 0,
         ""},
        {"proxy from its own address", proxy, "127.0.0.1", "/internal/nginx/v1/auth/file-channel", {},
         "session_invalid", true, 200, "", 0, ""},
        {"proxy from another address", proxy, "10.0.0.9", "/internal/nginx/v1/auth/file-channel", {},
         "session_invalid", false, 403, "permission_denied", 0, ""},
        {"stream with its transport mark, any case", stream, "127.0.0.1", "/internal/nginx/v1/streams/task-download",
         {{"X-Vyr-Auth-Transport", " NGINX-Download-Stream "}}, "session_invalid", true, 200, "", 0, ""},
        {"stream with another transport mark", stream, "127.0.0.1", "/internal/nginx/v1/streams/task-download",
         {{"X-Vyr-Auth-Transport", "nginx-auth-request"}}, "session_invalid", false, 403, "permission_denied", 0, ""},
        {"stream without a transport mark", stream, "127.0.0.1", "/internal/nginx/v1/streams/task-download", {},
         "session_invalid", false, 403, "permission_denied", 0, ""},
        {"stream from another address", stream, "10.0.0.9", "/internal/nginx/v1/streams/task-download",
         {{"X-Vyr-Auth-Transport", "nginx-download-stream"}}, "session_invalid", false, 403, "permission_denied", 0,
         ""},
    };
    for (const AdmitCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionGate::reset();
        FakeSessionGate::refusalCode = c.gateCode;
        zhttp::HttpRequest::Parts parts;
        parts.path = c.path;
        parts.headers = c.headers;
        parts.peerAddress = QString::fromLatin1(c.peer);
        const zhttp::HttpRequest request(parts);
        VyrnByteRoute route(config, request, &codeAsBody, &FakeSessionGate::authorize);
        zhttp::HttpResponse answer(299);
        EXPECT_EQ(route.admit(c.rule, &answer), c.admitted);
        EXPECT_EQ(FakeSessionGate::calls, c.gateCalls);
        EXPECT_EQ(FakeSessionGate::seenAuthorization, QByteArray(c.seenAuthorization));
        if (c.admitted) {
            EXPECT_EQ(answer.status(), 299) << "an admitted request is answered by its route";
            EXPECT_EQ(route.db().isOpen(), c.rule.connection);
            EXPECT_EQ(route.caller().userId, c.gateCalls ? 42 : 0);
        } else {
            EXPECT_EQ(answer.status(), c.status);
            EXPECT_EQ(answer.body(), QByteArray(c.code));
        }
    }
}

TEST_F(ByteRouteTest, AConnectionThatDoesNotOpenIsRefusedWith500AndItsError)
{
    // The database's folder is a file: the open fails after the caller is admitted, for every rule that opens one.
    QFile blocker(dir.path() + QStringLiteral("/blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    config.dbPath = blocker.fileName() + QStringLiteral("/zulvas.db");
    const VyrnByteRule rules[] = {{VyrnByteCaller::Session},
                                  {VyrnByteCaller::SessionOrDownloadCookie},
                                  {VyrnByteCaller::Anyone},
                                  {VyrnByteCaller::FrontProxy}};
    for (const VyrnByteRule& rule : rules) {
        SCOPED_TRACE(int(rule.caller));
        zhttp::HttpRequest::Parts parts;
        parts.path = "/group-resource/download/g/r/f";
        parts.headers = {{"Authorization", "Bearer good-token"}};
        parts.peerAddress = QStringLiteral("127.0.0.1");
        const zhttp::HttpRequest request(parts);
        VyrnByteRoute route(config, request, &codeAsBody, &FakeSessionGate::authorize);
        zhttp::HttpResponse answer;
        EXPECT_FALSE(route.admit(rule, &answer));
        EXPECT_EQ(answer.status(), 500);
        EXPECT_TRUE(answer.body().startsWith("db_open_failed")) << answer.body().constData();
    }
}

TEST_F(ByteRouteTest, ARefusalWithoutACodeTakesTheRoutesFallback)
{
    const zhttp::HttpRequest request(zhttp::HttpRequest::Parts{});
    const VyrnByteRoute route(config, request, &codeAsBody, &FakeSessionGate::authorize);
    const struct {
        QString code;
        const char* fallback;
        const char* expected;
    } cases[] = {
        {QString(), "forbidden", "forbidden"},
        {QString(), "archive_record_not_downloadable", "archive_record_not_downloadable"},
        {QStringLiteral("file_not_found:gone"), "forbidden", "file_not_found:gone"},
    };
    for (const auto& c : cases) {
        const zhttp::HttpResponse answer = route.refusal(c.code, 409, c.fallback);
        EXPECT_EQ(answer.status(), 409);
        EXPECT_EQ(answer.body(), QByteArray(c.expected));
    }
}

TEST(ByteRouteJsonRefusal, IsTheErrorEnvelopeWithTheStoredBytesHeaders)
{
    const zhttp::HttpResponse answer = byteRouteJsonRefusal(QStringLiteral("export_job_not_found"), 404);
    EXPECT_EQ(answer.status(), 404);
    EXPECT_TRUE(answer.body().contains("export_job_not_found")) << answer.body().constData();
    EXPECT_EQ(answer.header("X-Content-Type-Options"), QByteArray("nosniff"));
    EXPECT_EQ(answer.header("Content-Security-Policy"), QByteArray(kStoredBytesContentSecurityPolicy));
}

}  // namespace
