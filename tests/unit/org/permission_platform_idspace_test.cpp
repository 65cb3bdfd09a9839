// Platform accounts and enterprise users number their ids independently, so a platform account must never be granted
// the roles of the enterprise user that happens to carry the same id; and a blank string member reads as empty,
// never as the default.
#include "core/vyrn_common.h"
#include "org/vyrn_permission.h"
#include "support/org_support.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using zulvas_test::OrgDbTest;

class PlatformIdSpaceTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        config.tenant.mode = QStringLiteral("multi");
        tenant = seed.tenant(QStringLiteral("C1"));
        // A platform operator whose account is not an administrator.
        operatorId = seed.platformAccount(QStringLiteral("ops"), QStringLiteral("operator"));
        // Enterprise users up to (and including) the operator's numeric id, the last one holding the built-in
        // "user" role, which carries object-storage-recipient:send.
        qint64 enterpriseId = 0;
        for (int i = 0; enterpriseId < operatorId && i < 10; ++i)
            enterpriseId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("u%1").arg(i));
        ASSERT_EQ(enterpriseId, operatorId) << "the fixture needs an enterprise user with the operator's id";
        seed.assign(enterpriseId, seed.builtinRole(QStringLiteral("user")));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    AuthUser platformOperator() const
    {
        AuthUser u;
        u.userId = operatorId;
        u.tenantId = 0;
        u.username = QStringLiteral("ops");
        u.role = QStringLiteral("operator");
        u.plane = QStringLiteral("platform");
        return u;
    }

    qint64 tenant = 0, operatorId = 0;
};

TEST_F(PlatformIdSpaceTest, NonAdministratorPlatformAccountHoldsNoEnterpriseRoleKeys)
{
    VyrnPermissionService service(config, db());
    QString err;
    EXPECT_FALSE(service.hasPermission(platformOperator(), QStringLiteral("object-storage-recipient:send"), &err));
    EXPECT_EQ(err, QStringLiteral("permission_denied"));

    int status = 0;
    const QJsonObject access = service.sessionAccess(platformOperator(), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_TRUE(access.value("permissions").toArray().isEmpty())
        << QJsonDocument(access.value("permissions").toArray()).toJson().toStdString();
}

TEST(Review9JsonStringValue, BlankStringIsEmptyNotTheDefault)
{
    const QJsonObject body{{"blank", "   "}, {"empty", ""}, {"number", 7.9}, {"negative", -7.9}};
    EXPECT_EQ(jsonStringValue(body, QStringLiteral("blank"), QStringLiteral("def")), QString());
    EXPECT_EQ(jsonStringValue(body, QStringLiteral("empty"), QStringLiteral("def")), QString());
    EXPECT_EQ(jsonStringValue(body, QStringLiteral("number"), QStringLiteral("def")), QStringLiteral("7"));
    EXPECT_EQ(jsonStringValue(body, QStringLiteral("negative"), QStringLiteral("def")), QStringLiteral("-7"));
    EXPECT_EQ(jsonStringValue(body, QStringLiteral("absent"), QStringLiteral("def")), QStringLiteral("def"));
}

}  // namespace
