// The download guard's cookie fallback, run against a fake of the gateway's authorizer.
#include "unit/db/db_test_util.h"

#include "core/vyrn_common.h"
#include "core/vyrn_http_meta.h"
#include "gateway/vyrn_auth_gate.h"
#include "unit/gateway/fake_session_gate.h"

namespace {

class DownloadGuardTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        FakeSessionGate::reset();
    }
};

} // namespace

TEST_F(DownloadGuardTest, TokenCookieIsUsedOnlyForDownloadFamiliesWithoutAuthorization)
{
    struct Case {
        const char* path;
        const char* authorization;
        const char* cookie;
        bool cookieRead;
        const char* seen;
        bool allowed;
    } cases[] = {
        {"/group-resource/download/r1", "", "vyr_download_token=good-token", true, "Bearer good-token", true},
        {"/extract/library/x", "", "a=b; vyr_download_token = good%2Dtoken", true, "Bearer good-token", true},
        {"/api/v2/files/archive-records/download/7", "", "vyr_download_token=good-token", true, "Bearer good-token",
         true},
        {"/api/v2/files/archive-records/list", "", "vyr_download_token=good-token", false, "", false},
        {"/Group-Resource/download/r1", "", "vyr_download_token=good-token", false, "", false},
        {"/group-resource/download/r1", "Bearer bad", "vyr_download_token=good-token", false, "Bearer bad", false},
        {"/group-resource/download/r1", "", "VYR_DOWNLOAD_TOKEN=good-token", true, "", false},
        {"/group-resource/download/r1", "", "", true, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " / " + c.authorization + " / " + c.cookie);
        VyrnHttpRequestMeta meta;
        meta.path = QString::fromLatin1(c.path);
        meta.authorization = c.authorization;
        bool cookieRead = false;
        const QByteArray cookie = c.cookie;
        AuthUser user;
        VyrnDb db(config);
        QString err;
        int status = 0;
        const bool ok = authorizeDownloadAndOpenDb(
            config, meta,
            [&] {
                cookieRead = true;
                return cookie;
            },
            &user, &db, &err, &status, FakeSessionGate::authorize);
        EXPECT_EQ(ok, c.allowed);
        EXPECT_EQ(cookieRead, c.cookieRead);
        EXPECT_EQ(FakeSessionGate::seenAuthorization, QByteArray(c.seen));
        if (c.allowed) {
            EXPECT_EQ(user.userId, 42);
            EXPECT_TRUE(db.database().isOpen());
            EXPECT_TRUE(err.isEmpty());
        } else {
            EXPECT_EQ(err, QStringLiteral("session_invalid"));
            EXPECT_EQ(status, 401);
            EXPECT_FALSE(db.database().isOpen());
        }
    }
}

TEST_F(DownloadGuardTest, RefusalWithoutCodeBecomesUnauthorized)
{
    FakeSessionGate::refusalCode = "";
    VyrnHttpRequestMeta meta;
    meta.path = QStringLiteral("/group-resource/download/r1");
    AuthUser user;
    VyrnDb db(config);
    QString err;
    int status = 0;
    EXPECT_FALSE(authorizeDownloadAndOpenDb(config, meta, {}, &user, &db, &err, &status, FakeSessionGate::authorize));
    EXPECT_EQ(err, QStringLiteral("unauthorized"));
    EXPECT_EQ(status, 401);
    EXPECT_EQ(FakeSessionGate::calls, 1);
}

TEST_F(DownloadGuardTest, OpenFailureAfterAuthorisationIsStatus500)
{
    config.dbPath = dir.path() + QStringLiteral("/missing/dir/z.db");
    VyrnHttpRequestMeta meta;
    meta.path = QStringLiteral("/extract/library/x");
    meta.authorization = "Bearer good-token";
    AuthUser user;
    VyrnDb db(config);
    QString err;
    int status = 0;
    EXPECT_FALSE(authorizeDownloadAndOpenDb(config, meta, {}, &user, &db, &err, &status, FakeSessionGate::authorize));
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith(QStringLiteral("db_open_failed:"))) << err.toStdString();
}
