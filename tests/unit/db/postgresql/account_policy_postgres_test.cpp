// The account-policy figures kept per tenant revision on PostgreSQL: a read answers from kept figures only while
// the tenant's revision and the six triggers that set it are as they were when the figures were computed, so every
// kept answer is the one the full computation gives, also after a policy or user change and while a trigger is
// disabled or dropped.
#include "auth/vyrn_account_policy.h"
#include "auth/vyrn_auth.h"
#include "db/vyrn_access_revision.h"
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

    QString scalar(const char* sql)
    {
        QSqlQuery q(pg);
        EXPECT_TRUE(q.exec(QString::fromUtf8(sql)) && q.next()) << sql << ": " << q.lastError().text().toStdString();
        return q.value(0).toString();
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

// The triggers are found by the ids and catalog pages learned for the database. A trigger dropped and made again
// (a new id) while the tenant changed without a new revision: the next read keeps nothing from before, the ids are
// learned again, and figures are kept again at the triggers' new state.
TEST_F(AccountPolicyOnPostgresql, ATriggerMadeAgainIsSeenAtOnceAndItsNewStateIsKeptFrom)
{
    EXPECT_EQ(expectSameAsFull("fresh"), 1);
    const QByteArray definition =
        scalar("SELECT pg_get_triggerdef(oid) FROM pg_trigger WHERE tgname = 'trg_account_policy_auth_revision_upd'")
            .toUtf8();
    ASSERT_FALSE(definition.isEmpty());
    const qint64 learnsBefore = vyrnRevisionTriggerIdLearnsForTesting();
    exec("DROP TRIGGER trg_account_policy_auth_revision_upd ON account_policy");
    exec("UPDATE account_policy SET lockout_seconds = 63 WHERE corp_id = 'C1'");
    exec(definition.constData());
    EXPECT_EQ(read(true).value("lockoutSeconds").toInt(), 63);
    // Kept again at the new state (from the read above on, or the first one here).
    EXPECT_GE(expectSameAsFull("trigger made again"), 1);
    EXPECT_GE(vyrnRevisionTriggerIdLearnsForTesting(), learnsBefore + 1);

    // The catalog written anew with the revision triggers' rows on other pages than they were learned on (the
    // other tables' trigger rows written again elsewhere first, so that the rewrite moves them up past their
    // pages), with the same ids and versions: found by the ids, still the same state, nothing learned again.
    const char* const revisionPages =
        "SELECT CAST(min(CAST((CAST(CAST(ctid AS TEXT) AS point))[0] AS BIGINT)) AS TEXT) || ' ' || "
        "CAST(max(CAST((CAST(CAST(ctid AS TEXT) AS point))[0] AS BIGINT)) AS TEXT) FROM pg_trigger "
        "WHERE tgname LIKE 'trg%auth_revision%' OR tgname LIKE 'trg%access_revision%'";
    const QStringList learnedOn = scalar(revisionPages).split(QLatin1Char(' '));
    exec("DO $$DECLARE t regclass; BEGIN FOR t IN SELECT DISTINCT CAST(tgrelid AS regclass) FROM pg_trigger "
         "WHERE tgrelid NOT IN (CAST('app_user' AS regclass), CAST('account_policy' AS regclass), "
         "CAST('access_policy' AS regclass), CAST('role' AS regclass), CAST('role_permission' AS regclass), "
         "CAST('permission' AS regclass), CAST('user_role' AS regclass)) LOOP "
         "EXECUTE format('ALTER TABLE %s DISABLE TRIGGER ALL', t); "
         "EXECUTE format('ALTER TABLE %s ENABLE TRIGGER ALL', t); END LOOP; END$$");
    exec("VACUUM FULL pg_trigger");
    const QStringList nowOn = scalar(revisionPages).split(QLatin1Char(' '));
    ASSERT_EQ(learnedOn.size(), 2);
    ASSERT_EQ(nowOn.size(), 2);
    ASSERT_LT(nowOn[1].toLongLong(), learnedOn[0].toLongLong()) << "the rows are still on the pages they were on";
    const qint64 learnsAfter = vyrnRevisionTriggerIdLearnsForTesting();
    EXPECT_EQ(expectSameAsFull("catalog written anew"), 2);
    EXPECT_EQ(vyrnRevisionTriggerIdLearnsForTesting(), learnsAfter);
    exec("ALTER TABLE account_policy DISABLE TRIGGER trg_account_policy_auth_revision_upd");
    exec("UPDATE account_policy SET lockout_seconds = 64 WHERE corp_id = 'C1'");
    EXPECT_EQ(expectSameAsFull("trigger disabled"), 0);
}

}  // namespace
