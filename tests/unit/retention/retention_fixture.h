// A retention test database: a copy of one schema per test process, two active tenants and a deleted one, and the
// callers the retention gates tell apart. Audit events and alert records are inserted by SQL with chosen ids and
// times.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "retention/vyrn_retention_service.h"
#include "support/template_db.h"
#include "support/test_sql.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

// Gives each retention test its own database file, a service bound to it and ready-made callers.
// SetUp copies a template made through the same config function, opens the copy, clears the
// service's static state and seeds tenants and users, whose ids it keeps in members for the tests
// to bind. The row helpers go through run, which reports an SQL failure and carries on. The
// AuthUser builders and addEvent depend on the seeded rows, so they are usable only after SetUp.
// TearDown closes the connections before the temporary directory goes.
inline VyrnConfig retentionTestConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-r");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("C1");
    return c;
}

class RetentionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Being static, the template is constructed by the first SetUp in the process and shared
        // by later ones. Tests work on a copy of its file, so rows or dropped triggers do not
        // carry over to the next test.
        static zulvas_test::TemplateDatabase templateDb;
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDb.path(retentionTestConfig);
        ASSERT_FALSE(source.isEmpty());
        config = retentionTestConfig(dir.path());
        // QFile::copy creates no directories, so db/ has to exist before the copy.
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        // These hooks are static, so state or a clock set by an earlier test in the same process
        // would otherwise be seen here.
        VyrnRetentionService::resetForTesting();
        VyrnRetentionService::setClockForTesting(0);
        tenant1 = addTenant(QStringLiteral("C1"));
        tenant2 = addTenant(QStringLiteral("C2"));
        // Status 1 marks the tenant as deleted: the scope resolver answers tenant_not_found for
        // C3.
        goneTenant = addTenant(QStringLiteral("C3"), 1);
        adminId = addUser(tenant1, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        bobId = addUser(tenant1, QStringLiteral("C1"), QStringLiteral("bob"), QStringLiteral("user"));
    }
    void TearDown() override
    {
        VyrnRetentionService::setClockForTesting(0);
        VyrnRetentionService::resetForTesting();
        // TearDown also runs when an ASSERT stopped SetUp early, so handle may be null or its
        // database closed. The ROLLBACK ends a transaction a failed test left open; with none open
        // SQLite refuses it, and that result is ignored.
        if (handle && db().isOpen())
            QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));
        // The handle goes first, then the connections kept for this path, and dir removes the
        // files last, in its destructor. Windows would not delete a file that is still open.
        handle.reset();
        VyrnDb::releaseThreadConnections(config.dbPath);
    }

    QSqlDatabase db() const { return handle->database(); }
    // Built anew on each call, so a test that changes config asks for a new service afterwards.
    VyrnRetentionService service() const { return VyrnRetentionService(config, db()); }

    // Binds the values to the ? marks in order and returns the query before its first row. A
    // failure is an EXPECT, since ASSERT cannot be used in a function that returns a value.
    QSqlQuery run(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        EXPECT_TRUE(q.prepare(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return q;
    }
    // Gives a null QVariant when there is no row, so toInt() reads 0 both for no row and for NULL.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q = run(sql, values);
        return q.next() ? q.value(0) : QVariant();
    }
    qint64 addTenant(const QString& corp, int status = 0)
    {
        run(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES(?, ?, ?, 1, 1)"),
            {corp, corp, status});
        return scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {corp}).toLongLong();
    }
    qint64 addUser(qint64 tenant, const QString& corp, const QString& name, const QString& role)
    {
        run(QStringLiteral("INSERT INTO app_user(tenant_id, corp_id, username, role, created_at, updated_at) "
                           "VALUES(?, ?, ?, ?, 1, 1)"),
            {tenant, corp, name, role});
        return scalar(QStringLiteral("SELECT id FROM app_user WHERE username=? AND corp_id=?"), {name, corp})
            .toLongLong();
    }
    // An audit event with a chosen id; category "system", severity "info", sensitivity "normal" unless given.
    void addEvent(qint64 id, qint64 tenant, const QString& type, qint64 createdAt,
                  const QString& category = QStringLiteral("system"), const QString& severity = QStringLiteral("info"),
                  const QString& sensitivity = QStringLiteral("normal"))
    {
        // The corp is looked up from the tenant so that the two columns agree, as the tenant
        // triggers demand.
        run(QStringLiteral("INSERT INTO audit_event(id, event_type, severity, corp_id, tenant_id, node_id, "
                           "created_at, event_category, sensitivity_level) VALUES(?, ?, ?, ?, ?, 'node-r', ?, ?, ?)"),
            {id, type, severity, corpOf(tenant), tenant, createdAt, category, sensitivity});
    }
    // lastSeenAt comes before firstSeenAt here, the reverse of the column order.
    void addAlert(qint64 id, qint64 tenant, const QString& ruleKey, qint64 lastSeenAt, qint64 firstSeenAt = 1)
    {
        run(QStringLiteral("INSERT INTO audit_alert_event(id, alert_id, corp_id, tenant_id, rule_key, first_seen_at, "
                           "last_seen_at, cooldown_until, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, 0, 1, 1)"),
            {id, QStringLiteral("ALT-%1").arg(id), corpOf(tenant), tenant, ruleKey, firstSeenAt, lastSeenAt});
    }
    void addExportJob(qint64 tenant, const QString& status, const QString& payload, int attempts = 0,
                      int maxAttempts = 3, QVariant claimExpiresAt = QVariant(), int retryable = 0)
    {
        // The counter runs on across tests in the process, so job ids and idempotency keys do not
        // repeat: JOB1 with k1, then JOB2 with k2.
        static int n = 0;
        ++n;
        run(QStringLiteral("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, "
                           "idempotency_key, status, payload_json, attempt_count, max_attempts, claim_expires_at, "
                           "failure_retryable, created_at, updated_at) "
                           "VALUES(?, 'tenant', ?, 'audit_export', ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1)"),
            {QStringLiteral("JOB%1").arg(n), QString::number(tenant), tenant, corpOf(tenant),
             QStringLiteral("k%1").arg(n), status, payload, attempts, maxAttempts, claimExpiresAt, retryable});
    }
    // Rows written before tenants were scoped (no tenant, or another tenant's id beside the corp) are refused by
    // the tenant triggers of a current schema; files upgraded from then still hold them.
    void allowLegacyTenantRows(const QString& table)
    {
        // column() has read every name into a list before the first DROP changes the schema being
        // queried. Names are pasted in with arg() because SQL cannot bind an identifier.
        for (const QString& name :
             column(QStringLiteral("SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name=? AND "
                                   "name LIKE 'trg_%tenant%'"),
                    {table}))
            run(QStringLiteral("DROP TRIGGER %1").arg(name));
    }
    QString corpOf(qint64 tenant)
    {
        return scalar(QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=?"), {tenant}).toString();
    }
    QStringList column(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q = run(sql, values);
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    AuthUser tenantAdmin() const
    {
        AuthUser u;
        u.userId = adminId;
        u.tenantId = tenant1;
        u.corpId = QStringLiteral("C1");
        u.username = QStringLiteral("root");
        u.role = QStringLiteral("admin");
        return u;
    }
    // Starts from the administrator so that tenant and corp stay equal and only identity and role
    // differ.
    AuthUser plainUser() const
    {
        AuthUser u = tenantAdmin();
        u.userId = bobId;
        u.username = QStringLiteral("bob");
        u.role = QStringLiteral("user");
        return u;
    }
    // Tenant and corp keep their defaults. The user id is a fixed 1, not the id of a seeded row.
    AuthUser platformAdmin() const
    {
        AuthUser u;
        u.userId = 1;
        u.username = QStringLiteral("platform");
        u.role = QStringLiteral("admin");
        u.plane = QStringLiteral("platform");
        return u;
    }

    // Declared before handle, so it is destroyed after it.
    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
    qint64 tenant1 = 0;
    qint64 tenant2 = 0;
    qint64 goneTenant = 0;
    qint64 adminId = 0;
    qint64 bobId = 0;
};
