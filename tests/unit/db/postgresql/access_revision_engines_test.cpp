// The tenant access revision on both engines: the step from schema version 86 makes the table, its triggers (on
// PostgreSQL its functions too) and one revision per tenant, after which a change of what access decisions are
// computed from sets a fresh one in the same transaction; on PostgreSQL --migrate-db takes a version-86 database
// there without a file to convert.
#include "db/vyrn_db.h"
#include "db/vyrn_db_schema.h"

#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

class AccessRevisionOnBothEngines : public ProjectSchemasFixture<> {
protected:
    static bool postgresql(const Engine& e) { return e.config.database.isPostgresql(); }

    // The database as version 86 had it: no access revision table, triggers or functions, no version 87 row.
    static void backToVersion86(const Engine& e)
    {
        const QSqlDatabase db = e.db();
        const QStringList& names = accessRevisionTriggerNames();
        for (const QString& name : names) {
            const QString table = name.mid(4, name.indexOf(QLatin1String("_access_revision_")) - 4);
            exec(db, postgresql(e) ? QStringLiteral("DROP TRIGGER %1 ON %2").arg(name, table)
                                   : QStringLiteral("DROP TRIGGER %1").arg(name));
        }
        if (postgresql(e)) {
            for (const char* function : {"bump_access_policy_access_revision", "bump_role_access_revision",
                                         "bump_role_permission_access_revision", "bump_permission_access_revision",
                                         "bump_user_role_access_revision", "bump_user_access_revision"})
                exec(db, QStringLiteral("DROP FUNCTION %1()").arg(QLatin1String(function)));
            exec(db, QStringLiteral("DROP FUNCTION bump_tenant_access_revision(BIGINT[], TEXT[], BOOLEAN)"));
        }
        exec(db, QStringLiteral("DROP TABLE tenant_access_revision"));
        exec(db, QStringLiteral("DELETE FROM schema_version WHERE version = 87"));
        exec(db, QStringLiteral("INSERT INTO schema_version(version, applied_at) SELECT 86, 1 WHERE NOT EXISTS "
                                "(SELECT 1 FROM schema_version WHERE version = 86)"));
    }

    static qint64 revisionOf(const QSqlDatabase& db, qint64 tenant)
    {
        return exec(db, QStringLiteral("SELECT revision FROM tenant_access_revision WHERE tenant_id=?"), {tenant})
            .toLongLong();
    }
};

TEST_F(AccessRevisionOnBothEngines, TheStepFromVersion86GivesEveryTenantARevisionThatChangesWithItsAccess)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 a = addTenant(db, QStringLiteral("U1"));
        const qint64 b = addTenant(db, QStringLiteral("U2"));
        const qint64 ann = addUser(db, a, QStringLiteral("U1"), QStringLiteral("ann"));
        backToVersion86(e);
        QString err;
        EXPECT_EQ(e.handle->schemaVersion(&err), 86) << err.toStdString();
        EXPECT_FALSE(VyrnDb(e.config).checkSchemaCurrent(&err));
        EXPECT_EQ(err, QStringLiteral("schema_too_old"));

        err.clear();
        if (postgresql(e))
            ASSERT_TRUE(e.handle->migrate(QString(), &err)) << err.toStdString();
        else
            ASSERT_TRUE((e.handle->*VyrnDb::migrationStep(86))(&err)) << err.toStdString();
        EXPECT_EQ(e.handle->schemaVersion(&err), 87) << err.toStdString();
        EXPECT_EQ(exec(db, QStringLiteral("SELECT COUNT(*) FROM tenant_corp t WHERE NOT EXISTS (SELECT 1 FROM "
                                          "tenant_access_revision r WHERE r.tenant_id = t.id)"))
                      .toLongLong(),
                  0);
        const QString triggers =
            postgresql(e) ? QStringLiteral("SELECT COUNT(*) FROM pg_trigger WHERE tgname LIKE '%_access_revision_%'")
                          : QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                           "'%_access_revision_%'");
        EXPECT_EQ(exec(db, triggers).toLongLong(), accessRevisionTriggerNames().size());

        const qint64 beforeA = revisionOf(db, a), beforeB = revisionOf(db, b);
        exec(db, QStringLiteral("UPDATE app_user SET role='admin' WHERE id=?"), {ann});
        EXPECT_NE(revisionOf(db, a), beforeA);
        EXPECT_EQ(revisionOf(db, b), beforeB);
        // A second run of the step changes nothing but the version row it finds.
        EXPECT_TRUE(VyrnDb(e.config).checkSchemaCurrent(&err)) << err.toStdString();
    }
}

TEST_F(AccessRevisionOnBothEngines, PostgresqlRefusesToMigrateADatabaseOlderThanItsFirstSchema)
{
    const Engine e = engines().back();
    exec(e.db(), QStringLiteral("DELETE FROM schema_version"));
    exec(e.db(), QStringLiteral("INSERT INTO schema_version(version, applied_at) VALUES(85, 1)"));
    QString err;
    EXPECT_FALSE(e.handle->migrate(QString(), &err));
    EXPECT_EQ(err, QStringLiteral("schema_migration_unsupported_reinitialize_required"));
}

}  // namespace
