// An alert test database: a copy of one schema per test process, two active tenants with an administrator and a
// plain user each, and audit events inserted by SQL with chosen ids, actors, addresses and times. The evaluation
// pass is driven by calling it directly under a fixed clock.
#pragma once

#include "alerts/vyrn_alert_service.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/template_db.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

// Used twice: the template database takes the function itself to build its file under its own
// root, and SetUp() calls it for the test's directory. Both thus get the same settings and layout.
// It only names the paths and creates no directories.
inline VyrnConfig alertTestConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("multi");
    c.tenant.corpId = QStringLiteral("C1");
    return c;
}

// One audit event as the tests write it; what is left empty is stored as NULL.
struct TestEvent {
    // Chosen by the test, since the pass reads events in id order and the cursor stores the last
    // one.
    qint64 id = 0;
    QString type = QStringLiteral("x.event");
    // 0 stands for tenant1.
    qint64 tenant = 0;
    // 0 is stored as NULL, an event without a user.
    qint64 user = 0;
    QString username;
    QString sourceIp;
    QString action;
    QString target;
    QString requestIdentity;
    QString status = QStringLiteral("success");
    qint64 createdAt = 0;
    // Bound as it is, without the conversion of empty text to NULL.
    QString details = QStringLiteral("{}");
};

class AlertTest : public ::testing::Test
{
  protected:
    // The fixed time of the pass. Tests write event times as offsets from it in seconds.
    static constexpr qint64 kNow = 1800000000;

    void SetUp() override
    {
        // Static, so the schema is built once for the process and each test merely copies the
        // finished file.
        static zulvas_test::TemplateDatabase templateDb;
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDb.path(alertTestConfig);
        ASSERT_FALSE(source.isEmpty());
        config = alertTestConfig(dir.path());
        // QFile::copy creates no directories, so the target directory must exist first, and the
        // copy must be in place before the database is opened.
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        // The clock is set through a static function and outlives the service objects, so each
        // test sets it here and TearDown() resets it.
        VyrnAlertService::setClockForTesting(kNow);
        tenant1 = addTenant(QStringLiteral("C1"));
        tenant2 = addTenant(QStringLiteral("C2"));
        adminId = addUser(tenant1, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        bobId = addUser(tenant1, QStringLiteral("C1"), QStringLiteral("bob"), QStringLiteral("user"));
        carolId = addUser(tenant2, QStringLiteral("C2"), QStringLiteral("carol"), QStringLiteral("user"));
    }
    // Also runs when SetUp() stopped early, hence the check for a null handle. The rollback ends a
    // transaction that a failed test may have left open; with none open it fails, and the result
    // is ignored. Connections are released after the handle and before the temporary directory
    // goes away.
    void TearDown() override
    {
        VyrnAlertService::setClockForTesting(0);
        if (handle && db().isOpen())
            QSqlQuery(db()).exec(QStringLiteral("ROLLBACK"));
        handle.reset();
        VyrnDb::releaseThreadConnections(config.dbPath);
    }

    QSqlDatabase db() const
    {
        return handle->database();
    }
    // A new object for each call, so what carries over from pass to pass must come from the
    // database, as it would after a restart.
    VyrnAlertService service() const
    {
        return VyrnAlertService(config, db());
    }

    // Binds the values in order to the ? marks. The checks are EXPECT because ASSERT needs a void
    // function; after a failure the query still comes back and simply has no rows.
    QSqlQuery run(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(db());
        EXPECT_TRUE(q.prepare(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return q;
    }
    // Without a row the result is an invalid QVariant, which reads as 0 and as null. A null check
    // on it cannot tell a missing row from a NULL column.
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q = run(sql, values);
        return q.next() ? q.value(0) : QVariant();
    }
    // Table and condition are pasted into the SQL text and only the values are bound, so pass
    // literals for the first two.
    qint64 count(const QString& table, const QString& where = QStringLiteral("1=1"), const QVariantList& values = {})
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(table, where), values).toLongLong();
    }
    qint64 addTenant(const QString& corp)
    {
        run(QStringLiteral(
                "INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES(?, ?, 0, 1, 1)"),
            {corp, corp});
        return scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {corp}).toLongLong();
    }
    // The corp id is stored beside the tenant id and used to read the new id back, so the two must
    // name the same tenant.
    qint64 addUser(qint64 tenant, const QString& corp, const QString& name, const QString& role)
    {
        run(QStringLiteral("INSERT INTO app_user(tenant_id, corp_id, username, role, created_at, updated_at) "
                           "VALUES(?, ?, ?, ?, 1, 1)"),
            {tenant, corp, name, role});
        return scalar(QStringLiteral("SELECT id FROM app_user WHERE username=? AND corp_id=?"), {name, corp})
            .toLongLong();
    }
    QString corpOf(qint64 tenant)
    {
        return scalar(QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=?"), {tenant}).toString();
    }
    // Gives a typed null, so that the column holds NULL and not an empty string.
    static QVariant textOrNull(const QString& text)
    {
        return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
    }

    void addEvent(const TestEvent& e)
    {
        // The corp id is looked up from the tenant chosen here, which keeps the two columns in
        // agreement.
        const qint64 tenant = e.tenant ? e.tenant : tenant1;
        run(QStringLiteral("INSERT INTO audit_event(id, event_type, severity, corp_id, tenant_id, node_id, user_id, "
                           "username, source_ip, action_key, target_fingerprint, request_identity, status, "
                           "details_json, created_at) VALUES(?, ?, 'info', ?, ?, 'node-a', ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            {e.id, e.type, corpOf(tenant), tenant,
             e.user > 0 ? QVariant(e.user) : QVariant(QMetaType::fromType<qint64>()), textOrNull(e.username),
             textOrNull(e.sourceIp), textOrNull(e.action), textOrNull(e.target), textOrNull(e.requestIdentity),
             textOrNull(e.status), e.details, e.createdAt});
    }
    // A successful sign-in of a tenant user.
    void signIn(qint64 id, qint64 user, const QString& ip, qint64 at, qint64 tenant = 0)
    {
        // No action key is set, which keeps the event away from the repeat rule. The status stays
        // at its default, success, as the login rule needs it.
        TestEvent e;
        e.id = id;
        e.type = QStringLiteral("login.session_issued");
        e.tenant = tenant;
        e.user = user;
        e.username = QStringLiteral("u%1").arg(user);
        e.sourceIp = ip;
        e.createdAt = at;
        addEvent(e);
    }
    // One occurrence of an operation on a target.
    void operation(qint64 id, qint64 user, const QString& requestIdentity, qint64 at,
                   const QString& action = QStringLiteral("x.op"), const QString& target = QStringLiteral("t1"))
    {
        // With the default action and target, calls for one user gather on one repeat subject.
        // Each needs its own request identity to be counted.
        TestEvent e;
        e.id = id;
        e.type = QStringLiteral("user.operation");
        e.user = user;
        e.username = QStringLiteral("u%1").arg(user);
        e.action = action;
        e.target = target;
        e.requestIdentity = requestIdentity;
        e.createdAt = at;
        addEvent(e);
    }

    // Runs passes until one evaluates nothing; the events evaluated in all, or -1 with the failure.
    int drain(QString* errOut = nullptr)
    {
        int total = 0;
        // The bound ends a test whose passes keep producing new events for themselves.
        for (int i = 0; i < 1000; ++i) {
            QString err;
            const int n = service().evaluateNewEvents(10, &err);
            if (n < 0) {
                if (errOut)
                    *errOut = err;
                return -1;
            }
            if (n == 0)
                return total;
            total += n;
        }
        ADD_FAILURE() << "the pass never went idle";
        return -1;
    }
    // Reads 0 both before the first pass and when the cursor row is missing.
    qint64 cursorPosition()
    {
        return scalar(QStringLiteral(
                          "SELECT last_audit_event_id FROM audit_alert_cursor WHERE worker_key='audit-alert-v1'"))
            .toLongLong();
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
    AuthUser plainUser() const
    {
        // Starts from the administrator so that tenant and corp stay the same and only the
        // identity and role differ.
        AuthUser u = tenantAdmin();
        u.userId = bobId;
        u.username = QStringLiteral("bob");
        u.role = QStringLiteral("user");
        return u;
    }
    AuthUser platformAdmin() const
    {
        // Tenant and corp keep their defaults: the account belongs to the platform plane and not
        // to a tenant.
        AuthUser u;
        u.userId = 1;
        u.username = QStringLiteral("platform");
        u.role = QStringLiteral("admin");
        u.plane = QStringLiteral("platform");
        return u;
    }

    // Declared first and so destroyed last, after the handle to the database file inside it.
    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
    qint64 tenant1 = 0;
    qint64 tenant2 = 0;
    qint64 adminId = 0;
    qint64 bobId = 0;
    qint64 carolId = 0;
};
