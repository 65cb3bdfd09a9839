// What changes between two requests of a session takes effect at the very next one, even when the requests
// before it were answered from kept state (the account-policy figures, reused connections and statements, the
// gate's read snapshot), whether the change is made on this thread's connection or by another thread on its own.
#include "gateway/vyrn_auth_gate.h"

#include "auth/vyrn_account_policy.h"
#include "core/vyrn_http_meta.h"

#include "unit/auth/session_fixture.h"

#include <functional>
#include <thread>

namespace {

// Each test gets one tenant, one user and one session, and gate() sends that session's token in an
// identical request every time, so a different answer can only come from what changed in between.
// The using-declarations make inherited helpers public because the lambdas in the case table are
// not members and reach them through a GateNextRequest reference.
class GateNextRequest : public IdentityDbTest {
public:
    using IdentityDbTest::auth;
    using IdentityDbTest::bearer;
    using IdentityDbTest::run;

protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        // The policy state is reached through a free function rather than the fixture, and each
        // test here reuses corp C1, so it is reset both before and after a test. Otherwise figures
        // kept for an earlier C1 could answer for this one.
        resetAccountPolicyCacheForTesting();
        tenantId = addTenant(QStringLiteral("C1"));
        userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("alice"));
        token = mintTenantSession(userId, tenantId, QStringLiteral("C1")).token;
    }
    void TearDown() override
    {
        resetAccountPolicyCacheForTesting();
        IdentityDbTest::TearDown();
    }

    // Runs one request through authorizeDeclaredRequest and passes its error and status straight
    // to the caller. Callers hand in fresh variables each time, so a value left by an earlier
    // request cannot satisfy a check.
    bool gate(QString* err, int* status, AuthUser* callerOut = nullptr)
    {
        VyrnHttpRequestMeta meta;
        meta.path = QStringLiteral("/api/v2/identity-session/sessions/read-current-user");
        meta.method = QStringLiteral("POST");
        meta.authorization = bearer(token);
        meta.clientIp = QStringLiteral("10.1.2.3");
        meta.requestIdentity = QStringLiteral("rid-1");
        AuthUser caller;
        const bool accepted = authorizeDeclaredRequest(config, meta, &caller, err, status);
        // Copied whether or not the request was accepted, so the caller's fields should be read
        // only after a true result.
        if (callerOut)
            *callerOut = caller;
        return accepted;
    }

public:
    qint64 tenantId = 0;
    qint64 userId = 0;
    QString token;
};

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores. The code is the expected error text, empty when the
// request is accepted.
struct NextRequestCase {
    const char* name;
    std::function<void(GateNextRequest&)> before;  // before the requests that warm everything up
    std::function<void(GateNextRequest&)> change;  // between the last of them and the request under test
    bool accepted;
    const char* code;
    int status;
};

class GateNextRequestTable : public GateNextRequest, public ::testing::WithParamInterface<NextRequestCase> {};

TEST_P(GateNextRequestTable, ChangeTakesEffectAtTheNextRequest)
{
    const NextRequestCase& c = GetParam();
    // Rows that need no preparation pass nullptr, which makes an empty std::function, and calling
    // that would throw. The change has no such check, so each row must supply one.
    if (c.before)
        c.before(*this);
    // The first request may have to load the policy; the second and third can then reuse it, which
    // is where the minimum of two hits checked below comes from.
    for (int i = 0; i < 3; ++i) {
        QString err;
        int status = 0;
        ASSERT_TRUE(gate(&err, &status)) << err.toStdString();
    }
    // Proves the kept state was really in use. Without it the test would also pass if every
    // request read the policy afresh, and would show nothing about stale answers.
    EXPECT_GE(accountPolicyCacheHitsForTesting(), 2);
    c.change(*this);
    QString err;
    int status = 0;
    EXPECT_EQ(gate(&err, &status), c.accepted) << err.toStdString();
    EXPECT_EQ(err, QString::fromLatin1(c.code));
    EXPECT_EQ(status, c.status);
}

// A limit of 0 means no idle limit, as the lifted-timeout case relies on. The C1 in the statement
// must match the corp created in SetUp.
void setIdleTimeout(GateNextRequest& t, int seconds)
{
    t.run(QStringLiteral("UPDATE account_policy SET idle_session_timeout_seconds=? WHERE corp_id='C1'"), {seconds});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateNextRequestTable,
    ::testing::Values(
        NextRequestCase{"PolicyIdleTimeoutSetThenIdlePastIt", nullptr,
                        [](GateNextRequest& t) {
                            setIdleTimeout(t, 60);
                            // One second past the new limit: 61 seconds idle against 60. A gate
                            // still using the earlier policy would accept the request.
                            setSessionClockOffsetForTesting(61);
                        },
                        false, "session_expired", 401},
        NextRequestCase{"PolicyIdleTimeoutLiftedThenIdlePastTheOldOne",
                        [](GateNextRequest& t) { setIdleTimeout(t, 60); },
                        [](GateNextRequest& t) {
                            setIdleTimeout(t, 0);
                            // 120 seconds idle would break the old limit of 60, so acceptance
                            // shows that the 0 written just before is the figure in force.
                            setSessionClockOffsetForTesting(120);
                        },
                        true, "", 200},
        NextRequestCase{"UserDisabled", nullptr,
                        [](GateNextRequest& t) {
                            t.run(QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {t.userId});
                        },
                        false, "unauthorized", 401},
        NextRequestCase{"TenantDisabled", nullptr,
                        [](GateNextRequest& t) {
                            t.run(QStringLiteral("UPDATE tenant_corp SET status=1 WHERE id=?"), {t.tenantId});
                        },
                        false, "unauthorized", 401},
        NextRequestCase{"SessionRevoked", nullptr,
                        [](GateNextRequest& t) {
                            QString err;
                            // A fatal assertion inside a lambda leaves only the lambda, so the
                            // test body still goes on to send its last request.
                            ASSERT_TRUE(t.auth().revokeSessionByBearer(GateNextRequest::bearer(t.token), &err));
                        },
                        false, "unauthorized", 401},
        NextRequestCase{"SessionExpired", nullptr,
                        [](GateNextRequest&) { setSessionClockOffsetForTesting(86400 + 1); },
                        false, "session_expired", 401},
        NextRequestCase{"CredentialVersionChanged", nullptr,
                        [](GateNextRequest& t) {
                            // Incrementing instead of setting a fixed number guarantees a version
                            // different from the one the session was minted under.
                            t.run(QStringLiteral("UPDATE app_user SET credential_version=credential_version+1 "
                                                 "WHERE id=?"),
                                  {t.userId});
                        },
                        false, "session_credentials_changed", 401}),
    [](const ::testing::TestParamInfo<NextRequestCase>& info) { return std::string(info.param.name); });

// A change another thread commits on a connection of its own, between two requests this thread's gate answers on
// its reused connection; the statement may name the user, the tenant and the session row (:user, :tenant,
// :session) and the current time (:now). The session clock may then move on by `laterSeconds`.
struct OtherThreadCase {
    const char* name;
    const char* sql;
    int laterSeconds;
    bool accepted;
    const char* code;
    const char* role;  // the caller's role when accepted
};

class GateNextRequestFromAnotherThread : public GateNextRequest,
                                         public ::testing::WithParamInterface<OtherThreadCase> {};

TEST_P(GateNextRequestFromAnotherThread, ChangeTakesEffectAtTheNextRequest)
{
    const OtherThreadCase& c = GetParam();
    for (int i = 0; i < 3; ++i) {
        QString err;
        int status = 0;
        ASSERT_TRUE(gate(&err, &status)) << err.toStdString();
    }
    // SetUp mints a single session for this user, so the lookup by user id finds exactly the row
    // behind the token.
    const qint64 sessionRow =
        scalar(QStringLiteral("SELECT id FROM auth_session WHERE user_id=?"), {userId}).toLongLong();
    const QString sql = QString::fromLatin1(c.sql);
    // Gathered on the test thread before the writer starts. The time is therefore no later than
    // that of the next request, and a session whose expiry is set to it must already count as
    // expired.
    const QList<QPair<QString, QVariant>> values = {{QStringLiteral(":user"), userId},
                                                    {QStringLiteral(":tenant"), tenantId},
                                                    {QStringLiteral(":session"), sessionRow},
                                                    {QStringLiteral(":now"), sessionClockNow()}};
    // Carries the writer's failure back to the test thread, where it is asserted. It needs no lock
    // because it is read only after join().
    QString writeErr;
    std::thread writer([&] {
        {
            // The inner block destroys the query and the database object before the thread's
            // connections are released; Qt requires queries to be gone before their connection is
            // removed.
            VyrnDb other(config);
            if (!other.open(&writeErr))
                return;
            QSqlQuery q(other.database());
            if (!q.prepare(sql)) {
                writeErr = q.lastError().text();
                return;
            }
            for (const auto& [name, value] : values) {
                // Binds only the placeholders the statement uses; the idle-timeout row uses none.
                // This is a plain substring search, so a new placeholder must not begin with the
                // name of an existing one.
                if (sql.contains(name))
                    q.bindValue(name, value);
            }
            // An UPDATE that matches no row still succeeds, so the row count is checked too.
            // Otherwise a mistyped condition would let the accepted cases pass without any change
            // having been made.
            if (!q.exec())
                writeErr = q.lastError().text();
            else if (q.numRowsAffected() < 1)
                writeErr = QStringLiteral("no row changed");
        }
        VyrnDb::releaseThreadConnections();
    });
    // Joining first puts the whole write before the next request, so the test checks visibility of
    // a finished change and not a race.
    writer.join();
    ASSERT_TRUE(writeErr.isEmpty()) << writeErr.toStdString();
    if (c.laterSeconds)
        setSessionClockOffsetForTesting(c.laterSeconds);

    QString err;
    int status = 0;
    AuthUser caller;
    EXPECT_EQ(gate(&err, &status, &caller), c.accepted) << err.toStdString();
    EXPECT_EQ(err, QString::fromLatin1(c.code));
    EXPECT_EQ(status, c.accepted ? 200 : 401);
    if (c.accepted) {
        // For the role change this must be the new value, admin, which a caller remembered from
        // the warm-up requests would not show. The display-name case expects the role to remain
        // user.
        EXPECT_EQ(caller.role, QString::fromLatin1(c.role));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateNextRequestFromAnotherThread,
    ::testing::Values(
        OtherThreadCase{"UserDisabled", "UPDATE app_user SET status=1 WHERE id=:user", 0, false, "unauthorized", ""},
        OtherThreadCase{"TenantDisabled", "UPDATE tenant_corp SET status=1 WHERE id=:tenant", 0, false,
                        "unauthorized", ""},
        OtherThreadCase{"LoggedOut", "UPDATE auth_session SET revoked_at=:now WHERE id=:session", 0, false,
                        "unauthorized", ""},
        OtherThreadCase{"SessionExpired", "UPDATE auth_session SET expires_at=:now WHERE id=:session", 0, false,
                        "session_expired", ""},
        OtherThreadCase{"PasswordChanged",
                        "UPDATE app_user SET credential_version=credential_version+1 WHERE id=:user", 0, false,
                        "session_credentials_changed", ""},
        OtherThreadCase{"IdleTimeoutSetThenIdlePastIt",
                        "UPDATE account_policy SET idle_session_timeout_seconds=60 WHERE corp_id='C1'", 61, false,
                        "session_expired", ""},
        OtherThreadCase{"RoleChanged", "UPDATE app_user SET role='admin' WHERE id=:user", 0, true, "", "admin"},
        OtherThreadCase{"DisplayNameChangedOnly", "UPDATE app_user SET display_name='Alice B' WHERE id=:user", 0,
                        true, "", "user"}),
    [](const ::testing::TestParamInfo<OtherThreadCase>& info) { return std::string(info.param.name); });

}  // namespace
