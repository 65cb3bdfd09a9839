// The gate's request counting with real rate-limit rules: a file-channel sub-request past a "requests" rule's
// limit is refused with 429 and the wait, and audited; other API requests and other directions are never counted.
#include "gateway/vyrn_auth_gate.h"

#include "core/vyrn_http_meta.h"

#include "unit/auth/session_fixture.h"

#include <QJsonDocument>

namespace {

// SetUp leaves one tenant, one user and a session token. The helper gate() fills the request
// metadata by hand and calls authorizeDeclaredRequest directly, so no server runs. Whether a call
// was counted shows in counted(), which sums the consumption over all buckets and is compared
// before and after. The test inserts its own rule, uses it up, and then reads the refusal and its
// audit row.
class GateRateLimit : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("alice"));
        token = mintTenantSession(userId, tenantId, QStringLiteral("C1")).token;
    }
    struct Outcome {
        bool ok = false;
        QString err;
        int status = 0;
    };
    // The path is where the request reaches the gate, and originalUri is the file request behind
    // it, from which the direction follows. The two vary independently.
    Outcome gate(const char* path, const char* originalUri)
    {
        VyrnHttpRequestMeta meta;
        meta.path = QString::fromLatin1(path);
        meta.method = QStringLiteral("POST");
        meta.originalUri = QString::fromLatin1(originalUri);
        meta.authorization = bearer(token);
        meta.clientIp = QStringLiteral("10.1.2.3");
        meta.requestIdentity = QStringLiteral("rid-1");
        meta.body = R"({"taskId":"T9"})";
        Outcome o;
        AuthUser caller;
        o.ok = authorizeDeclaredRequest(config, meta, &caller, &o.err, &o.status);
        return o;
    }
    // SUM over no rows is NULL in SQL, so IFNULL makes an empty table read as 0.
    qint64 counted() { return scalar(QStringLiteral("SELECT IFNULL(SUM(consumed),0) FROM rate_limit_bucket")).toLongLong(); }

    static constexpr char kFileChannel[] = "/internal/nginx/v1/auth/file-channel";
    static constexpr char kDownload[] = "/file-channel/v1/task-download/T1/F000001";
    qint64 tenantId = 0, userId = 0;
    QString token;
};

TEST_F(GateRateLimit, SecondDownloadSubRequestIsRefusedWithTheWait)
{
    // A day-long window: the two requests fall into one window.
    run(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, metric, "
                       "limit_value, window_seconds, created_at, updated_at) VALUES('C1', ?, 'RQ1', 'r', 'download', "
                       "'requests', 1, 86400, 1, 1)"),
        {tenantId});
    const Outcome first = gate(kFileChannel, kDownload);
    ASSERT_TRUE(first.ok) << first.err.toStdString();
    EXPECT_EQ(counted(), 1);

    // Each of these changes one argument of the counted call: first another path with the same
    // download URI, then the same path with an upload URI.
    EXPECT_TRUE(gate("/api/v2/transfers/outbound-transfers/search", kDownload).ok);
    EXPECT_TRUE(gate(kFileChannel, "/file-channel/v1/task-upload/T1/F000001/000000").ok);
    EXPECT_EQ(counted(), 1) << "other requests and other directions are not counted";

    const Outcome second = gate(kFileChannel, kDownload);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.status, 429);
    ASSERT_TRUE(second.err.startsWith(QLatin1String("policy_rate_limited:"))) << second.err.toStdString();
    // The wait follows the colon in milliseconds, so "policy_rate_limited:1500" would give 1500.
    // It cannot exceed the window: 86400 s * 1000 = 86400000.
    const qint64 wait = second.err.section(QLatin1Char(':'), 1).toLongLong();
    EXPECT_GE(wait, 1);
    EXPECT_LE(wait, 86400000);
    // The refused request adds nothing to the bucket.
    EXPECT_EQ(counted(), 1);

    const QJsonObject details =
        QJsonDocument::fromJson(scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE "
                                                      "event_type='policy.rate_limited'"))
                                    .toByteArray())
            .object();
    EXPECT_EQ(details.value("action").toString(), QStringLiteral("download"));
    EXPECT_EQ(details.value("path").toString(), QString::fromLatin1(kFileChannel));
    // The audit row carries the same wait the caller was told.
    EXPECT_EQ(details.value("retryAfterMs").toInteger(), wait);
}

}  // namespace
