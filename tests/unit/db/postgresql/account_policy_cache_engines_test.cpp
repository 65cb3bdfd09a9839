// The account-policy figures kept per tenant revision, on both engines: a repeated read is answered from them, a
// change the revision triggers see is read at once, and once a trigger is gone (dropped, or on PostgreSQL disabled)
// every read is full again. The kept figures were keyed by
// SQLite's schema counter and trigger list only, so PostgreSQL never kept any.
#include "auth/vyrn_account_policy.h"
#include "auth/vyrn_auth.h"

#include "unit/db/postgresql/project_schemas.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

using namespace zulvas_test;

namespace {

struct Removal {
    const char* name;
    bool postgresqlOnly;
    const char* sqlite;
    const char* postgresql;
};

const Removal kRemovals[] = {
    {"dropped", false, "DROP TRIGGER trg_account_policy_auth_revision_upd",
     "DROP TRIGGER trg_account_policy_auth_revision_upd ON account_policy"},
    {"disabled", true, nullptr, "ALTER TABLE account_policy DISABLE TRIGGER trg_account_policy_auth_revision_upd"},
};

class AccountPolicyCacheOnBothEngines : public ProjectSchemasFixture<::testing::TestWithParam<Removal>> {
protected:
    void SetUp() override
    {
        ProjectSchemasFixture::SetUp();
        resetAccountPolicyCacheForTesting();
        setAccountPolicyCacheEnabledForTesting(true);
    }
    void TearDown() override
    {
        resetAccountPolicyCacheForTesting();
        ProjectSchemasFixture::TearDown();
    }
    static int lockout(const Engine& e)
    {
        QString err;
        int status = 0;
        const QJsonObject doc =
            VyrnAuth(e.config, e.db()).readAccountPolicy(QStringLiteral("P1"), &err, &status);
        EXPECT_EQ(status, 200) << err.toStdString();
        return doc.value(QStringLiteral("lockoutSeconds")).toInt();
    }
    static void setLockout(const Engine& e, int seconds)
    {
        exec(e.db(), QStringLiteral("UPDATE account_policy SET lockout_seconds=? WHERE corp_id='P1'"), {seconds});
    }
};


void PrintTo(const Removal& r, std::ostream* os)
{
    *os << r.name;
}

TEST_P(AccountPolicyCacheOnBothEngines, KeptWhileTheRevisionTriggersHoldAndFullOnceOneIsGone)
{
    const Removal& removal = GetParam();
    for (const Engine& e : engines()) {
        const bool postgresql = e.db().driverName() == QLatin1String("QPSQL");
        if (removal.postgresqlOnly && !postgresql)
            continue;
        SCOPED_TRACE(e.name);
        resetAccountPolicyCacheForTesting();
        addTenant(e.db(), QStringLiteral("P1"));
        setLockout(e, 120);
        ASSERT_FALSE(HasFailure());

        EXPECT_EQ(lockout(e), 120);
        const qint64 first = accountPolicyCacheHitsForTesting();
        EXPECT_EQ(lockout(e), 120);
        EXPECT_EQ(accountPolicyCacheHitsForTesting(), first + 1) << "the repeated read is kept";
        setLockout(e, 130);
        EXPECT_EQ(lockout(e), 130);
        EXPECT_EQ(lockout(e), 130);

        exec(e.db(), QLatin1String(postgresql ? removal.postgresql : removal.sqlite));
        const qint64 before = accountPolicyCacheHitsForTesting();
        setLockout(e, 140);
        EXPECT_EQ(lockout(e), 140);
        setLockout(e, 150);
        EXPECT_EQ(lockout(e), 150);
        EXPECT_EQ(accountPolicyCacheHitsForTesting(), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Triggers, AccountPolicyCacheOnBothEngines, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<Removal>& info) { return info.param.name; });

}  // namespace
