// Setting another user's password hands over that user's rights, so a user manager sets it only for users who hold
// nothing the manager lacks; an administrator sets anybody's.
#include "user_admin_fixture.h"

#include "auth/vyrn_auth.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using admin_test::json;
using admin_test::Result;
using admin_test::UserAdminTest;

// The keys of the one role the target holds (none: no role), that role's status, and the manager's answer.
struct ResetCase {
    const char* name;
    QStringList targetKeys;
    int roleStatus;
    const char* err;  // empty: the password is set
};

void PrintTo(const ResetCase& c, std::ostream* os)
{
    *os << c.name;
}

class PasswordResetRights : public UserAdminTest, public ::testing::WithParamInterface<ResetCase> {
protected:
    bool passwordWorks(qint64 userId, const char* password)
    {
        return VyrnAuth(config, db()).verifyPassword(userId, QString::fromUtf8(password));
    }
    // Credential version, live sessions and reset audit records of the user, as one figure.
    QString credentialState(qint64 userId)
    {
        return QStringLiteral("%1/%2/%3")
            .arg(scalar(QStringLiteral("SELECT COALESCE(credential_version, 1) FROM app_user WHERE id=?"), {userId})
                     .toLongLong())
            .arg(count(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=? AND revoked_at IS NULL"),
                       {userId}))
            .arg(count(QStringLiteral(
                "SELECT COUNT(*) FROM audit_event WHERE event_type='credential.password.admin_reset'")));
    }
};

const std::vector<ResetCase> kResetCases = {
    {"no_role", {}, 0, ""},
    {"the_managers_own_key", {"user:manage"}, 0, ""},
    {"a_key_the_manager_lacks", {"audit:read"}, 0, "permission_not_held:audit:read"},
    {"one_key_beyond_the_managers", {"user:manage", "policy:manage"}, 0, "permission_not_held:policy:manage"},
    {"a_disabled_role_holds_nothing", {"audit:read"}, 1, ""},
};

TEST_P(PasswordResetRights, ByAManagerOnlyOverUsersHoldingNothingMore)
{
    const ResetCase& c = GetParam();
    const qint64 target = seed.user(tenant, corp, QStringLiteral("target"));
    if (!c.targetKeys.isEmpty())
        seed.assign(target, seed.tenantRole(tenant, corp, QStringLiteral("held"), c.targetKeys, c.roleStatus));
    seed.tenantSession(target, tenant, corp);
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const QString before = credentialState(target);

    Result r = update(json(R"({"id":"target","passwd":"Mgr-pass-11"})"), manager());
    const bool accepted = QByteArray(c.err).isEmpty();
    EXPECT_EQ(r.err, QString::fromLatin1(c.err));
    EXPECT_EQ(r.status, accepted ? 200 : 403);
    EXPECT_EQ(passwordWorks(target, "Mgr-pass-11"), accepted);
    if (!accepted) {
        EXPECT_EQ(credentialState(target), before) << "a refused reset changes nothing and ends no session";
    }

    // The administrator sets it whatever the target holds.
    r = update(json(R"({"id":"target","passwd":"Adm-pass-22"})"), admin());
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_TRUE(passwordWorks(target, "Adm-pass-22"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PasswordResetRights, ::testing::ValuesIn(kResetCases),
                         [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

class ManagerUpdate : public UserAdminTest {};

TEST_F(ManagerUpdate, ContactDataOfAUserHoldingMoreStaysOpen)
{
    // Only the password is guarded: the rest of an update hands over no rights.
    const qint64 target = seed.user(tenant, corp, QStringLiteral("target"));
    seed.assign(target, seed.tenantRole(tenant, corp, QStringLiteral("held"), {"audit:read"}));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const Result r = update(json(R"({"id":"target","email":"t@x"})"), manager());
    EXPECT_EQ(r.status, 200) << r.err.toStdString();
}

}  // namespace
