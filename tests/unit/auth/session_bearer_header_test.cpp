// The Authorization value byte by byte: only "Bearer " opens it, only ASCII white space around the token is
// dropped, and logout takes the same value; a failed check leaves the caller record as it was.
#include "auth/vyrn_auth_session.h"

#include "unit/auth/session_fixture.h"

namespace {

class BearerValueTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("alice"));
        token = mintTenantSession(userId, tenantId, QStringLiteral("C1")).token;
    }
    QString check(const QByteArray& authorization)
    {
        VyrnAuth a = auth();
        QString err;
        AuthUser out;
        out.username = QStringLiteral("untouched");
        const bool ok = a.authenticateBearer(authorization, &out, &err);
        if (!ok && out.username != QLatin1String("untouched"))
            return QStringLiteral("caller changed on refusal");
        return ok ? QStringLiteral("ok") : err;
    }
    qint64 tenantId = 0;
    qint64 userId = 0;
    QString token;
};

TEST_F(BearerValueTest, OnlyTheExactSchemeAndAsciiWhiteSpaceAroundTheToken)
{
    const QByteArray t = token.toUtf8();
    struct Case {
        QByteArray value;
        const char* code;
    } cases[] = {
        {"Bearer " + t, "ok"},
        {"Bearer \t  " + t + " \r\n\v\f", "ok"},
        {"Bearer\t" + t, "missing_bearer"},  // the blank after the scheme is one space, nothing else
        {"BEARER " + t, "missing_bearer"},
        {" Bearer " + t, "missing_bearer"},
        {"Bearer " + t + "\xc2\xa0", "unauthorized"},  // a no-break space is part of the token
        {"Bearer " + t + "x", "unauthorized"},
        {"Bearer " + t.left(t.size() - 1), "unauthorized"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check(c.value), QString::fromLatin1(c.code)) << c.value.toStdString();

    QString parsed;
    EXPECT_TRUE(parseBearerValue("Bearer   ", &parsed));
    EXPECT_TRUE(parsed.isEmpty());
    EXPECT_FALSE(parseBearerValue("bearer x", &parsed));
}

TEST_F(BearerValueTest, LogoutTakesTheSameValueAndABlankTokenChangesNothing)
{
    VyrnAuth a = auth();
    QString err;
    EXPECT_FALSE(a.revokeSessionByBearer("bearer " + token.toUtf8(), &err));
    EXPECT_EQ(err, QStringLiteral("missing_bearer"));
    EXPECT_TRUE(a.revokeSessionByBearer("Bearer    ", &err)) << err.toStdString();
    EXPECT_EQ(check("Bearer " + token.toUtf8()), QStringLiteral("ok"));

    EXPECT_TRUE(a.revokeSessionByBearer("Bearer  " + token.toUtf8() + "\t", &err)) << err.toStdString();
    EXPECT_EQ(check("Bearer " + token.toUtf8()), QStringLiteral("unauthorized"));
    EXPECT_TRUE(a.revokeSessionByBearer("Bearer " + token.toUtf8(), &err)) << "already revoked: still a success";
}

}  // namespace
