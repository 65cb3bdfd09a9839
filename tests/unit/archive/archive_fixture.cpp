/*
 * Gives each archive test its own database and the rows it works on. SetUp copies a template
 * database file into the test's temporary directory, opens it through VyrnDb and inserts the
 * tenant whose id the builders put into their rows; TearDown takes this apart in reverse. The
 * builders lay the caller's fields over defaults and write through insert, which turns a refused
 * row into a test failure, whereas exec hands back the error text so that a test can also expect
 * one. Statements, services and temporary triggers share the connection in db_, so a transaction
 * opened through exec is one the service under test runs inside.
 */
#include "archive_fixture.h"

#include "security/vyrn_security_pipeline.h"
#include "support/template_db.h"
#include "support/test_sql.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

// Derives every path from root, so two tests with different directories share no files: root
// "/tmp/x" gives the database "/tmp/x/db/zulvas.db" and the archive root "/tmp/x/archive". The
// corp id must stay equal to the fixture's corpId member, because rows are written with that
// member while services read this config.
VyrnConfig archiveTestConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("multi");
    c.tenant.corpId = QStringLiteral("C1");
    c.archive.rootDir = root + QStringLiteral("/archive");
    return c;
}

namespace
{

QString templateDatabase()
{
    // A function-local static, so one TemplateDatabase object serves every test of the process and
    // lives until exit.
    static zulvas_test::TemplateDatabase database;
    return database.path(archiveTestConfig);
}

}  // namespace

// QJsonObject keeps its keys sorted, so equal objects give equal text whatever order they were
// filled in: b then a still prints as {"a":..,"b":..}.
QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A failed assertion here ends SetUp and GoogleTest skips the test body, but TearDown still runs,
// so TearDown has to cope with a connection that was never opened.
void ArchiveTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    const QString source = templateDatabase();
    ASSERT_FALSE(source.isEmpty());
    config_ = archiveTestConfig(dir_.path());
    // QFile::copy does not create directories, so the target's parent has to exist first.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + QStringLiteral("/db")));
    ASSERT_TRUE(QFile::copy(source, config_.dbPath));
    handle_ = std::make_unique<VyrnDb>(config_);
    QString err;
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    // QSqlDatabase is a handle: this copy refers to the connection that handle_ opened, not to a
    // second one.
    db_ = handle_->database();
    // Has to come after db_ is set, since insert writes through it, and before any builder, since
    // they store tenantId.
    tenantId = insert(QStringLiteral("tenant_corp"),
                      {{QStringLiteral("corp_id"), corpId}, {QStringLiteral("name"), QStringLiteral("Archive")}});
}

void ArchiveTest::TearDown()
{
    // Ends a transaction that a test left open when an assertion cut it short. With none open
    // SQLite refuses the statement, and that result is ignored on purpose of the cleanup.
    if (db_.isOpen())
        QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    // Qt expects no QSqlDatabase copy to be left when a connection is removed, so the member lets
    // go first, then the owning handle, and the release by path comes last.
    db_ = QSqlDatabase();
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

// Stamps created_at and updated_at with 1000 where the table has those columns and the caller gave
// no value, so a test that passes 111 keeps its 111. A refused row is a non-fatal failure: the
// test goes on with whatever id came back.
qint64 ArchiveTest::insert(const QString& table, const QVariantMap& given)
{
    QVariantMap fields = given;
    const QSqlRecord columns = db_.record(table);
    if (columns.contains(QStringLiteral("created_at")) && !fields.contains(QStringLiteral("created_at")))
        fields.insert(QStringLiteral("created_at"), 1000);
    if (columns.contains(QStringLiteral("updated_at")) && !fields.contains(QStringLiteral("updated_at")))
        fields.insert(QStringLiteral("updated_at"), 1000);
    QString err;
    const qint64 id = zulvas_test::insertTestRow(db_, table, fields, &err);
    if (!err.isEmpty())
        ADD_FAILURE() << table.toStdString() << ": " << err.toStdString();
    return id;
}

// The initializer list is evaluated left to right, so task_id takes the incremented seq_ and
// display_no reuses it: the first task is T1 with D1. The counter is shared with addFile, so a
// file added next gets number 2.
qint64 ArchiveTest::addTask(const QVariantMap& given)
{
    QVariantMap f{{QStringLiteral("task_id"), QStringLiteral("T%1").arg(++seq_)},
                  {QStringLiteral("corp_id"), corpId},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("local_node"), QStringLiteral("node-a")},
                  {QStringLiteral("src_node"), QStringLiteral("node-a")},
                  {QStringLiteral("src_user"), QStringLiteral("alice")},
                  {QStringLiteral("dst_user"), QStringLiteral("bob")},
                  {QStringLiteral("dst_type"), QStringLiteral("user")},
                  {QStringLiteral("display_no"), QStringLiteral("D%1").arg(seq_)},
                  {QStringLiteral("status"), QStringLiteral("F")},
                  {QStringLiteral("stage"), QStringLiteral("D")}};
    // QVariantMap::insert replaces an existing key, which is what lets the caller's fields win
    // over the defaults.
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("task"), f);
}

// The file id is padded to six digits, so counter value 2 gives F000002. The sizes agree with one
// another: 10 bytes fit in one chunk of 4096, and the bitmap is one byte with a single bit set.
qint64 ArchiveTest::addFile(qint64 taskPk, const QVariantMap& given)
{
    QVariantMap f{{QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("file_id"), QStringLiteral("F%1").arg(++seq_, 6, 10, QLatin1Char('0'))},
                  {QStringLiteral("name"), QStringLiteral("a.txt")},
                  {QStringLiteral("size"), 10},
                  {QStringLiteral("chunk_size"), 4096},
                  {QStringLiteral("chunk_cnt"), 1},
                  {QStringLiteral("chunk_bitmap"), QByteArray(1, '\1')},
                  {QStringLiteral("stage"), QStringLiteral("D")},
                  {QStringLiteral("status"), QStringLiteral("F")}};
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("task_file"), f);
}

// Deletes the tenant's row before inserting, so repeated calls leave one policy row. updated_at is
// given as 500, which keeps insert from stamping it with 1000.
void ArchiveTest::setPolicy(bool enabled, bool localSends, bool crossNodeSends)
{
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_archive_policy WHERE tenant_id=?"), {tenantId}), QString());
    insert(QStringLiteral("file_archive_policy"), {{QStringLiteral("corp_id"), corpId},
                                                   {QStringLiteral("tenant_id"), tenantId},
                                                   {QStringLiteral("enabled"), enabled ? 1 : 0},
                                                   {QStringLiteral("archive_local_sends"), localSends ? 1 : 0},
                                                   {QStringLiteral("archive_cross_node_sends"), crossNodeSends ? 1 : 0},
                                                   {QStringLiteral("updated_at"), 500}});
}

// Opens its own transaction, so it must not be called while one is open: SQLite has no nested
// BEGIN.
void ArchiveTest::freeze(qint64 taskPk, qint64 filePk)
{
    QString err;
    ASSERT_EQ(exec(QStringLiteral("BEGIN")), QString());
    const bool ok = VyrnSecurityPipelineService(config_, db_).freezeFilePlan(taskPk, filePk, tenantId, &err);
    // The transaction is ended either way before ok is asserted; otherwise a failed freeze would
    // leave it open for the statements that follow.
    ASSERT_EQ(exec(ok ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK")), QString());
    ASSERT_TRUE(ok) << err.toStdString();
}

// Reads task_id, file_id and src_node back from the stored rows, so overrides given to addTask or
// addFile carry over into the record. The archive id joins the two texts, as in T1-F000002; the
// users and the file name are fixed defaults.
qint64 ArchiveTest::addRecord(qint64 taskPk, qint64 filePk, const QString& status, const QVariantMap& given)
{
    const QVariantMap task = row(QStringLiteral("SELECT task_id, src_node FROM task WHERE id=?"), {taskPk});
    const QVariantMap file = row(QStringLiteral("SELECT file_id FROM task_file WHERE id=?"), {filePk});
    const QString taskId = task.value(QStringLiteral("task_id")).toString();
    const QString fileId = file.value(QStringLiteral("file_id")).toString();
    QVariantMap f{{QStringLiteral("archive_id"), QStringLiteral("%1-%2").arg(taskId, fileId)},
                  {QStringLiteral("corp_id"), corpId},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("file_pk"), filePk},
                  {QStringLiteral("task_id"), taskId},
                  {QStringLiteral("file_id"), fileId},
                  {QStringLiteral("file_name"), QStringLiteral("a.txt")},
                  {QStringLiteral("src_node"), task.value(QStringLiteral("src_node"))},
                  {QStringLiteral("src_user"), QStringLiteral("alice")},
                  {QStringLiteral("dst_user"), QStringLiteral("bob")},
                  {QStringLiteral("archive_root"), config_.archive.rootDir},
                  {QStringLiteral("status"), status}};
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("file_archive_record"), f);
}

qint64 ArchiveTest::addUser(const QString& name, const QString& role)
{
    return insert(QStringLiteral("app_user"), {{QStringLiteral("corp_id"), corpId},
                                               {QStringLiteral("tenant_id"), tenantId},
                                               {QStringLiteral("username"), name},
                                               {QStringLiteral("role"), role}});
}

// Only the user id comes from the table. The role is taken from the argument, so a test can
// present a role other than the stored one, and a name without a row leaves userId at its default.
AuthUser ArchiveTest::caller(const QString& name, const QString& role) const
{
    AuthUser u;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=?"));
    q.addBindValue(tenantId);
    q.addBindValue(name);
    if (q.exec() && q.next())
        u.userId = q.value(0).toLongLong();
    u.tenantId = tenantId;
    u.corpId = corpId;
    u.username = name;
    u.role = role;
    return u;
}

// First column of the first row. No row and a stored NULL both come back as a null QVariant, so
// toInt() gives 0 for either; a failed statement also fails the test.
QVariant ArchiveTest::value(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    if (!q.exec()) {
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return QVariant();
    }
    return q.next() ? q.value(0) : QVariant();
}

// First row by column name, or an empty map when nothing matches. Looking up a missing key gives a
// null QVariant, so isNull() alone does not prove that a row was found.
QVariantMap ArchiveTest::row(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    QVariantMap out;
    if (!q.exec()) {
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return out;
    }
    if (q.next()) {
        const QSqlRecord r = q.record();
        for (int i = 0; i < r.count(); ++i)
            out.insert(r.fieldName(i), r.value(i));
    }
    return out;
}

// Returns the error instead of failing the test, since some tests need a statement to be refused.
// The null string of a success compares equal to QString().
QString ArchiveTest::exec(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    return q.exec() ? QString() : q.lastError().text();
}

// The trigger is temporary: it belongs to this connection and leaves the schema in the database
// file alone. ABORT undoes the failing statement but keeps a surrounding transaction open, so the
// code under test has to roll back itself. The message is pasted between single quotes and must
// not contain one.
void ArchiveTest::failInserts(const QString& table, const QString& message)
{
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER fail_insert_%1 BEFORE INSERT ON main.%1 BEGIN "
                                  "SELECT RAISE(ABORT,'%2'); END")
                       .arg(table, message)),
              QString());
}

// Also fires for the update half of an upsert, but not when the upsert inserts a new row. The row
// must therefore exist before a test can expect the refusal.
void ArchiveTest::failUpdates(const QString& table, const QString& message)
{
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER fail_update_%1 BEFORE UPDATE ON main.%1 BEGIN "
                                  "SELECT RAISE(ABORT,'%2'); END")
                       .arg(table, message)),
              QString());
}
