// The export job slots on both engines: ensuring a tenant's audit and log export slot makes one row with the
// defaults and leaves an existing row as it is, however often it runs. The slot was made with SQLite's
// "INSERT OR IGNORE", which PostgreSQL does not take.
#include "retention/vyrn_retention_service.h"

#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

#include <string>

using namespace zulvas_test;

namespace {

class ExportSettingsOnBothEngines : public ProjectSchemasFixture<> {};

TEST_F(ExportSettingsOnBothEngines, EnsuringASlotMakesItOnceAndKeepsWhatIsThere)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 tenant = addTenant(db, QStringLiteral("X1"));
        ASSERT_GT(tenant, 0);
        VyrnRetentionService service(e.config, db);
        for (const char* table : {"audit_export_job", "log_export_job"}) {
            SCOPED_TRACE(table);
            const bool audit = std::string(table) == "audit_export_job";
            const auto ensure = [&]() {
                QString err;
                int status = 200;
                const bool ok = audit ? service.ensureAuditExportJob(QStringLiteral("X1"), tenant, &err, &status)
                                      : service.ensureLogExportJob(QStringLiteral("X1"), tenant, &err, &status);
                EXPECT_TRUE(ok) << err.toStdString();
            };
            ensure();
            const QString rows = QStringLiteral("SELECT COUNT(*) FROM %1 WHERE corp_id='X1' AND tenant_id=?")
                                     .arg(QLatin1String(table));
            EXPECT_EQ(exec(db, rows, {tenant}).toLongLong(), 1);
            EXPECT_EQ(exec(db,
                           QStringLiteral("SELECT interval_seconds FROM %1 WHERE corp_id='X1'")
                               .arg(QLatin1String(table)))
                          .toLongLong(),
                      86400);
            exec(db, QStringLiteral("UPDATE %1 SET interval_seconds=60 WHERE corp_id='X1'").arg(QLatin1String(table)));
            ensure();
            EXPECT_EQ(exec(db, rows, {tenant}).toLongLong(), 1);
            EXPECT_EQ(exec(db,
                           QStringLiteral("SELECT interval_seconds FROM %1 WHERE corp_id='X1'")
                               .arg(QLatin1String(table)))
                          .toLongLong(),
                      60);
        }
    }
}

}  // namespace
