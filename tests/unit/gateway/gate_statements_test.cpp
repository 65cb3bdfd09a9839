// Statements prepared per request on the gate's road: once the connections of the thread have served a request,
// the bearer check, the account-policy read, the permission check, the last-seen write and the current-user answer
// prepare nothing more. Counted through SQLite's statement trace (a statement's first run is the run it was
// prepared for), not timed.
#include "gateway/vyrn_auth_gate.h"

#include "auth/vyrn_session_service.h"
#include "core/vyrn_http_meta.h"

#include "unit/auth/session_fixture.h"

namespace {

struct Caller {
    const char* name;
    const char* path;
    const char* role;  // "platform" for a platform administrator
};

class GateStatements : public IdentityDbTest, public ::testing::WithParamInterface<Caller> {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        const Caller& c = GetParam();
        if (QLatin1String(c.role) == QLatin1String("platform")) {
            config.tenant.mode = QStringLiteral("multi");
            token = mintPlatformSession(addPlatformAccount(QStringLiteral("ops"))).token;
        } else {
            const qint64 user = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("alice"),
                                        QString::fromLatin1(c.role));
            const qint64 role = run(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, "
                                                   "status, created_at, updated_at) "
                                                   "VALUES('auditors','auditors','tenant','C1',?,0,1,1)"),
                                    {tenantId})
                                    .lastInsertId()
                                    .toLongLong();
            run(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, 'audit:read')"), {role});
            run(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?,?)"), {user, role});
            token = mintTenantSession(user, tenantId, QStringLiteral("C1")).token;
        }
        VyrnDb::setStatementCountingForTesting(true);
    }
    void TearDown() override
    {
        VyrnDb::setStatementCountingForTesting(false);
        IdentityDbTest::TearDown();
    }

    // One request as the route runs it: the gate, then the operation on a connection of its own. Each request
    // comes a minute after the one before, so the last-seen write runs every time.
    void request()
    {
        clock += 61;
        setSessionClockOffsetForTesting(clock);
        VyrnHttpRequestMeta meta;
        meta.path = QString::fromLatin1(GetParam().path);
        meta.method = QStringLiteral("POST");
        meta.authorization = bearer(token);
        meta.clientIp = QStringLiteral("10.1.2.3");
        meta.requestIdentity = QStringLiteral("rid-1");
        AuthUser caller;
        QString err;
        int status = 0;
        ASSERT_TRUE(authorizeDeclaredRequest(config, meta, &caller, &err, &status)) << err.toStdString();
        VyrnAuthSessionService service(config);
        EXPECT_FALSE(service.currentUser(caller, &err, &status).isEmpty()) << err.toStdString();
    }
    qint64 lastSeenWrites()
    {
        return scalar(QStringLiteral("SELECT COALESCE(MAX(last_seen_at),0) FROM auth_session")).toLongLong() +
               scalar(QStringLiteral("SELECT COALESCE(MAX(last_seen_at),0) FROM platform_session")).toLongLong();
    }

    qint64 tenantId = 0;
    QString token;
    qint64 clock = 0;
};

TEST_P(GateStatements, NothingIsPreparedAfterTheFirstRequestOnAConnection)
{
    // Fresh connections prepare: the count sees them.
    VyrnDb::releaseThreadConnections();
    qint64 before = VyrnDb::freshStatementRunsForTesting();
    request();
    EXPECT_GT(VyrnDb::freshStatementRunsForTesting(), before);
    request();

    before = VyrnDb::freshStatementRunsForTesting();
    const qint64 seenBefore = lastSeenWrites();
    for (int i = 0; i < 5; ++i)
        request();
    EXPECT_EQ(VyrnDb::freshStatementRunsForTesting(), before);
    EXPECT_GT(lastSeenWrites(), seenBefore);  // the write did run
}

INSTANTIATE_TEST_SUITE_P(
    Callers, GateStatements,
    ::testing::Values(Caller{"TenantUserOnSessionRoute", "/api/v2/identity-session/sessions/read-current-user", "user"},
                      Caller{"TenantUserOnPermissionRoute", "/api/v2/audit-reporting/audit-logs/search", "user"},
                      Caller{"TenantAdminOnPermissionRoute", "/api/v2/audit-reporting/audit-logs/search", "admin"},
                      Caller{"PlatformAdministrator", "/api/v2/identity-session/sessions/read-current-user",
                             "platform"}),
    [](const ::testing::TestParamInfo<Caller>& info) { return std::string(info.param.name); });

}  // namespace
