// The audit retention pass on both engines, through the retention service: a dry run counts the expired events
// and alert records of the tenant and deletes nothing, an executing pass bounded to a slice deletes the expired
// rows of that slice only, and the scheduler's pass goes on from its cursor. Its scans named SQLite's index and
// read the whole range with SQLite's negative LIMIT, neither of which PostgreSQL takes.
#include "retention/vyrn_retention_service.h"

#include "unit/db/postgresql/project_schemas.h"

#include <QJsonObject>

#include <gtest/gtest.h>

using namespace zulvas_test;

namespace {

constexpr qint64 kNow = 1'800'000'000;
constexpr qint64 kDay = 86400;

class AuditRetentionOnBothEngines : public ProjectSchemasFixture<> {
protected:
    void SetUp() override
    {
        ProjectSchemasFixture<>::SetUp();
        VyrnRetentionService::setClockForTesting(kNow);
    }
    void TearDown() override
    {
        VyrnRetentionService::setClockForTesting(0);
        ProjectSchemasFixture<>::TearDown();
    }
    static qint64 count(const QSqlDatabase& db, const QString& sql, const QVariantList& values = {})
    {
        return exec(db, sql, values).toLongLong();
    }
};

TEST_F(AuditRetentionOnBothEngines, DryRunCountsAndExecutingPassesDeleteSliceBySlice)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 tenant = addTenant(db, QStringLiteral("R1"));
        const qint64 other = addTenant(db, QStringLiteral("R2"));
        for (const qint64 t : {tenant, other}) {
            for (const char* category : {"system", "transfer", "alert"})
                exec(db, QStringLiteral("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, "
                                        "retention_days, updated_at) VALUES(?, ?, ?, 30, 1)"),
                     {t == tenant ? QStringLiteral("R1") : QStringLiteral("R2"), t, QString::fromLatin1(category)});
        }
        // Events 1..150 of the tenant, the first 120 expired; every third of the other tenant's rows between them.
        for (qint64 id = 1; id <= 200; ++id) {
            const bool own = id <= 150;
            const qint64 age = own ? (id <= 120 ? 40 : 5) : 60;
            exec(db, QStringLiteral("INSERT INTO audit_event(id, event_type, severity, corp_id, tenant_id, node_id, "
                                    "created_at, event_category, sensitivity_level) VALUES(?, 'task.created', 'info', "
                                    "?, ?, 'node-a', ?, 'system', 'normal')"),
                 {id, own ? QStringLiteral("R1") : QStringLiteral("R2"), own ? tenant : other, kNow - age * kDay});
        }
        for (qint64 id = 1; id <= 3; ++id)
            exec(db, QStringLiteral("INSERT INTO audit_alert_event(id, alert_id, corp_id, tenant_id, rule_key, "
                                    "first_seen_at, last_seen_at, cooldown_until, created_at, updated_at) "
                                    "VALUES(?, ?, 'R1', ?, 'repeated_operation', 1, ?, 0, 1, 1)"),
                 {id, QStringLiteral("ALT-%1").arg(id), tenant, kNow - (id == 3 ? 1 : 50) * kDay});
        // The rows were given their ids: the server's own inserts on PostgreSQL take theirs after them.
        if (db.driverName() == QLatin1String("QPSQL"))
            for (const char* table : {"audit_event", "audit_alert_event"})
                exec(db, QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', 'id'), 1000)")
                             .arg(QLatin1String(table)));
        ASSERT_FALSE(HasFailure());

        VyrnRetentionService service(e.config, db);
        QString err;
        const QJsonObject dry =
            service.runAuditRetention(tenant, QStringLiteral("R1"), QStringLiteral("manual"), 0, false, 100, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(dry.value(QStringLiteral("candidateCount")).toString().toStdString(), "122");
        EXPECT_EQ(dry.value(QStringLiteral("rowsScanned")).toInt(), 153);
        EXPECT_EQ(count(db, QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE tenant_id=?"), {tenant}), 150);

        // Slices of 100 rows: the first deletes 100 of the expired events, the second the rest and the alerts.
        const QJsonObject first =
            service.runAuditRetention(tenant, QStringLiteral("R1"), QStringLiteral("background"), 0, true, 100, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(first.value(QStringLiteral("deletedCount")).toString().toStdString(), "102");
        const QJsonObject second =
            service.runAuditRetention(tenant, QStringLiteral("R1"), QStringLiteral("background"), 0, true, 100, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(second.value(QStringLiteral("deletedCount")).toString().toStdString(), "20");
        EXPECT_EQ(count(db,
                        QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE tenant_id=? AND event_type NOT LIKE "
                                       "'audit.%'"),
                        {tenant}),
                  30);
        EXPECT_EQ(count(db, QStringLiteral("SELECT COUNT(*) FROM audit_alert_event WHERE tenant_id=?"), {tenant}), 1);
        // The other tenant's rows, older still, are its own pass's to delete.
        EXPECT_EQ(count(db, QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE tenant_id=?"), {other}), 50);

        // The scheduler's pass over every tenant.
        EXPECT_EQ(service.runAuditRetentionScheduler(&err), 2 + int(count(db, QStringLiteral(
                                                                          "SELECT COUNT(*) FROM tenant_corp WHERE "
                                                                          "status=0 AND id NOT IN (?, ?)"),
                                                                      {tenant, other})))
            << err.toStdString();
        EXPECT_EQ(count(db, QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE tenant_id=? AND event_type NOT "
                                           "LIKE 'audit.%'"),
                        {other}),
                  0);
    }
}

}  // namespace
