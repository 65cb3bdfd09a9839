/*
 * Gives each module test a database of its own by copying a prepared template into a temporary
 * directory and opening the copy. Set-up then adds three tenants, whose ids the caller builders
 * and row helpers use. The SQL helpers share the opened connection, so they see what a test has
 * written inside an open transaction. Tear-down lets go of that connection in a fixed order.
 */
#include "module_fixture.h"

#include "security/vyrn_antivirus_module_probe.h"
#include "support/template_db.h"
#include "support/test_sql.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

// Everything that depends on a place derives from root, so one function serves both the template
// and the copies. The configured corp id matches none of the tenants added in SetUp, so a value
// taken from the configuration can be told apart.
VyrnConfig moduleTestConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-m");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("multi");
    c.tenant.corpId = QStringLiteral("corp-config");
    return c;
}

namespace {

QString templateDatabase()
{
    // Static, so the tests of one process share a single template object.
    static zulvas_test::TemplateDatabase database;
    return database.path(moduleTestConfig);
}

}  // namespace

// An ASSERT leaves only this method, and TearDown still runs, so it has to cope with a
// half-finished set-up.
void ModuleTest::SetUp()
{
    // The scanner's self-test, installed as start-up installs it.
    installAntivirusModuleProbe();
    ASSERT_TRUE(dir_.isValid());
    const QString source = templateDatabase();
    ASSERT_FALSE(source.isEmpty());
    config_ = moduleTestConfig(dir_.path());
    // QFile::copy does not create directories, and the copy must be in place before the database
    // is opened.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + QStringLiteral("/db")));
    ASSERT_TRUE(QFile::copy(source, config_.dbPath));
    handle_ = std::make_unique<VyrnDb>(config_);
    QString err;
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    db_ = handle_->database();
    // Needs db_, which insert() works on.
    tenantId = insert(QStringLiteral("tenant_corp"),
                      {{QStringLiteral("corp_id"), QStringLiteral("corp-mod")}, {QStringLiteral("name"), "Mod"}});
    otherTenantId = insert(QStringLiteral("tenant_corp"),
                           {{QStringLiteral("corp_id"), QStringLiteral("4200000001")}, {QStringLiteral("name"), "O"}});
    // The only one of the three with an explicit status.
    goneTenantId = insert(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-gone")},
                                                          {QStringLiteral("name"), "G"},
                                                          {QStringLiteral("status"), 1}});
}

void ModuleTest::TearDown()
{
    if (db_.isOpen())
        QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));  // a test that stopped inside its transaction
    // Qt wants no QSqlDatabase copies left when a connection is removed, so this one goes before
    // the release below.
    db_ = QSqlDatabase();
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

AuthUser ModuleTest::tenantAdmin() const
{
    AuthUser u;
    u.userId = 7;
    u.tenantId = tenantId;
    u.corpId = QStringLiteral("corp-mod");
    u.username = QStringLiteral("admin");
    u.role = QStringLiteral("admin");
    return u;
}

// Same tenant as the administrator, so a refusal comes down to the role and not to the tenant.
AuthUser ModuleTest::ordinaryUser() const
{
    AuthUser u = tenantAdmin();
    u.userId = 8;
    u.username = QStringLiteral("bob");
    u.role = QStringLiteral("user");
    return u;
}

// Sets no tenant or corp id; the plane marks this caller.
AuthUser ModuleTest::platformAdmin() const
{
    AuthUser u;
    u.userId = 1;
    u.username = QStringLiteral("root");
    u.role = QStringLiteral("admin");
    u.plane = QStringLiteral("platform");
    return u;
}

// Fills the time stamps with 1000 only where the table has the column and the caller gave no
// value. A failed insert marks the test as failed but does not stop it.
qint64 ModuleTest::insert(const QString& table, const QVariantMap& given)
{
    QVariantMap fields = given;
    const QSqlRecord columns = db_.record(table);
    for (const char* stamp : {"created_at", "updated_at"}) {
        if (columns.contains(QLatin1String(stamp)) && !fields.contains(QLatin1String(stamp)))
            fields.insert(QLatin1String(stamp), 1000);
    }
    QString err;
    const qint64 id = zulvas_test::insertTestRow(db_, table, fields, &err);
    if (!err.isEmpty())
        ADD_FAILURE() << err.toStdString();
    return id;
}

// A query without a row counts as a failure too, so use it only where a row must exist, such as
// COUNT(*).
QVariant ModuleTest::value(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    if (!q.exec() || !q.next()) {
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return {};
    }
    return q.value(0);
}

// Returns the error text, empty on success, and leaves the judgement to the test.
QString ModuleTest::exec(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    return q.exec() ? QString() : q.lastError().text();
}

// Entries in given replace the defaults, even created_at. Changing only tenant_id leaves corp_id
// at "corp-mod".
qint64 ModuleTest::addEvent(qint64 createdAt, const QVariantMap& given)
{
    QVariantMap f{{QStringLiteral("corp_id"), QStringLiteral("corp-mod")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("module_key"), QStringLiteral("archive")},
                  {QStringLiteral("event_type"), QStringLiteral("archive.task.skipped")},
                  {QStringLiteral("status"), QStringLiteral("success")},
                  {QStringLiteral("created_at"), createdAt}};
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("module_audit_event"), f);
}
