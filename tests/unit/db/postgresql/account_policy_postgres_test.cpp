// The account-policy figures kept per tenant revision on PostgreSQL: a read answers from kept figures only while
// the tenant's revision and the six triggers that set it are as they were when the figures were computed, so every
// kept answer is the one the full computation gives, also after a policy or user change and while a trigger is
// disabled or dropped.
#include "auth/vyrn_account_policy.h"
#include "auth/vyrn_auth.h"
#include "db/vyrn_db.h"

#include "support/postgres_suite.h"

#include "zulvas_test_paths.h"

#include <QJsonDocument>
#include <QSqlQuery>
#include <QVariant>

#include <gtest/gtest.h>

namespace {

class AccountPolicyOnPostgresql : public zulvas_test::PostgresFixture<> {
protected:
    void SetUp() override
    {
        PostgresFixture<>::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        config.nodeId = QStringLiteral("node-a");
        config.tenant.mode = QStringLiteral("multi");
        config.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
        config.database.engine = QStringLiteral("postgresql");
        config.database.postgresql.connection = cluster().connectionString(databaseName());
        // The schema file is found beside the source, wherever the test runs; the engine's own is taken beside it.
        VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
        QString err;
        {
            VyrnDb db(config);
            ASSERT_TRUE(db.initFreshSchema(&err)) << err.toStdString();
        }
        // The tenant's own trigger gives it its policy row.
        exec("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES ('C1', 'C1', 0, 1, 1)");
        resetAccountPolicyCacheForTesting();
        setAccountPolicyCacheEnabledForTesting(true);
    }
    void TearDown() override
    {
        setAccountPolicyCacheEnabledForTesting(true);
        resetAccountPolicyCacheForTesting();
        VyrnDb::releaseThreadConnections();
        VyrnDb::setSchemaFileOverride(QString());
        PostgresFixture<>::TearDown();
    }

    void exec(const char* sql)
    {
        QSqlQuery q(pg);
        ASSERT_TRUE(q.exec(QString::fromUtf8(sql))) << sql << ": " << q.lastError().text().toStdString();
    }

    // Read on a handle of its own, as a request would.
    QJsonObject read(bool keptAllowed)
    {
        setAccountPolicyCacheEnabledForTesting(keptAllowed);
        VyrnDb own(config);
        QString err;
        int status = 0;
        EXPECT_TRUE(own.open(&err)) << err.toStdString();
        const QJsonObject doc = VyrnAuth(config, own.database()).readAccountPolicy(QStringLiteral("C1"), &err, &status);
        setAccountPolicyCacheEnabledForTesting(true);
        EXPECT_EQ(status, 200) << err.toStdString();
        return doc;
    }

    // The kept answer (read twice, so the second one is answered from kept figures when nothing changed) equals
    // the full computation; how many of the two were answered from kept figures.
    qint64 expectSameAsFull(const std::string& step)
    {
        const QJsonObject full = read(false);
        const qint64 before = accountPolicyCacheHitsForTesting();
        for (int round = 0; round < 2; ++round) {
            const QJsonObject kept = read(true);
            EXPECT_EQ(kept, full) << step << "\nkept: " << QJsonDocument(kept).toJson().toStdString()
                                  << "full: " << QJsonDocument(full).toJson().toStdString();
        }
        return accountPolicyCacheHitsForTesting() - before;
    }

    VyrnConfig config;
};

TEST_F(AccountPolicyOnPostgresql, KeptFiguresAnswerUntilTheTenantChanges)
{
    EXPECT_EQ(expectSameAsFull("fresh"), 1) << "the second read is answered from kept figures";
    exec("UPDATE account_policy SET lockout_seconds = 60 WHERE corp_id = 'C1'");
    EXPECT_EQ(read(true).value("lockoutSeconds").toInt(), 60);
    EXPECT_EQ(expectSameAsFull("policy changed"), 2);
    exec("INSERT INTO app_user(corp_id, tenant_id, username, mobile, created_at, updated_at) "
         "SELECT 'C1', id, 'u1', NULL, 1, 1 FROM tenant_corp WHERE corp_id = 'C1'");
    EXPECT_EQ(read(true).value("smsReadiness").toObject().value("missingMobileCount").toInt(), 1);
    EXPECT_EQ(expectSameAsFull("user added"), 2);
    exec("UPDATE app_user SET mobile = '13812345678' WHERE username = 'u1'");
    EXPECT_EQ(read(true).value("smsReadiness").toObject().value("missingMobileCount").toInt(), 0);
    EXPECT_EQ(expectSameAsFull("number given"), 2);
}

// A trigger that would set the revision is disabled or gone: the tenant changes without a new revision, so nothing
// is answered from kept figures until all six are back (and then from figures computed since).
TEST_F(AccountPolicyOnPostgresql, WithoutEveryRevisionTriggerEveryReadIsFull)
{
    EXPECT_EQ(expectSameAsFull("fresh"), 1);
    exec("ALTER TABLE account_policy DISABLE TRIGGER trg_account_policy_auth_revision_upd");
    exec("UPDATE account_policy SET lockout_seconds = 61 WHERE corp_id = 'C1'");
    EXPECT_EQ(read(true).value("lockoutSeconds").toInt(), 61);
    EXPECT_EQ(expectSameAsFull("trigger disabled"), 0);
    exec("ALTER TABLE account_policy ENABLE TRIGGER trg_account_policy_auth_revision_upd");
    EXPECT_EQ(expectSameAsFull("trigger enabled again"), 1);

    exec("DROP TRIGGER trg_app_user_auth_revision_upd ON app_user");
    exec("UPDATE account_policy SET lockout_seconds = 62 WHERE corp_id = 'C1'");
    EXPECT_EQ(read(true).value("lockoutSeconds").toInt(), 62);
    EXPECT_EQ(expectSameAsFull("trigger dropped"), 0);
}

}  // namespace
