/*
 * Gives each ledger test its own database and directories, plus helpers to fill and inspect them.
 * SetUp copies a shared template database into a temporary directory, opens the copy and seeds one
 * tenant and two users. The add helpers lay the caller's fields over a set of defaults and pass
 * the result to insertRow, while the query helpers run SQL directly. All of them work through db_,
 * so they are usable only between SetUp and TearDown.
 */
#include "ledger_fixture.h"
#include "support/test_sql.h"
#include "support/template_db.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <mutex>

namespace {

// Every path hangs off the given root, so configurations with different roots share no directory
// or database file.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.archive.rootDir = root + QStringLiteral("/archive");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("corp-l");
    return c;
}

QString templateDatabase()
{
    // The static object is built on the first call, then shared by all later tests in the process.
    // Tests must work on a copy of its file, never on the file itself.
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

}  // namespace

void LedgerTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    const QString source = templateDatabase();
    ASSERT_FALSE(source.isEmpty());
    config_ = baseConfig(dir_.path());
    // QFile::copy neither creates missing directories nor overwrites an existing target, so the
    // directory has to be made before the copy below.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + QStringLiteral("/db")));
    ASSERT_TRUE(QDir().mkpath(config_.dataRoot));
    ASSERT_TRUE(QDir().mkpath(config_.archive.rootDir));
    ASSERT_TRUE(QFile::copy(source, config_.dbPath));
    handle_ = std::make_unique<VyrnDb>(config_);
    QString err;
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    db_ = handle_->database();
    // The tenant goes in before the users: addUser falls back to tenantId and reads the corp_id
    // from that tenant's row.
    tenantId = insertRow(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), corpId},
                                                          {QStringLiteral("name"), QStringLiteral("Ledger")},
                                                          {QStringLiteral("created_at"), 1000},
                                                          {QStringLiteral("updated_at"), 1000}});
    aliceId = addUser(QStringLiteral("alice"));
    bobId = addUser(QStringLiteral("bob"));
    // insertRow records a failure but does not stop the test, so these checks end the setup when a
    // seed row is missing.
    ASSERT_GT(tenantId, 0);
    ASSERT_GT(bobId, 0);
}

void LedgerTest::TearDown()
{
    // The fixture's own connection copy goes first, because Qt expects no QSqlDatabase copy to be
    // in use when a connection is removed. The temporary directory outlives this method, as it is
    // a member of the fixture.
    db_ = QSqlDatabase();
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

qint64 LedgerTest::insertRow(const QString& table, const QVariantMap& fields)
{
    QString err;
    const qint64 id = zulvas_test::insertTestRow(db_, table, fields, &err);
    // ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The
    // caller still gets the id and carries on.
    if (!err.isEmpty())
        ADD_FAILURE() << err.toStdString();
    return id;
}

qint64 LedgerTest::addUser(const QString& username, qint64 tenant)
{
    // Zero or a negative tenant selects the seeded one.
    const qint64 t = tenant > 0 ? tenant : tenantId;
    // Reading the corp_id from the tenant row keeps the user's two tenant columns in agreement.
    const QString corp = value(QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=?"), {t}).toString();
    return insertRow(QStringLiteral("app_user"), {{QStringLiteral("corp_id"), corp},
                                                  {QStringLiteral("tenant_id"), t},
                                                  {QStringLiteral("username"), username},
                                                  {QStringLiteral("created_at"), 1000},
                                                  {QStringLiteral("updated_at"), 1000}});
}

qint64 LedgerTest::addTask(const QVariantMap& fields)
{
    // The counter moves on even when the caller supplies a task_id of its own.
    QVariantMap f{{QStringLiteral("task_id"), QStringLiteral("T%1").arg(++seq_)},
                  {QStringLiteral("corp_id"), corpId},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("local_node"), QStringLiteral("node-a")},
                  {QStringLiteral("src_node"), QStringLiteral("node-a")},
                  {QStringLiteral("creator_user_id"), aliceId},
                  {QStringLiteral("approval_status"), QStringLiteral("awaiting_files")},
                  {QStringLiteral("incomplete_upload_days"), 1},
                  {QStringLiteral("pending_approval_file_days"), 7},
                  {QStringLiteral("completed_file_days"), 7},
                  {QStringLiteral("created_at"), 1000},
                  {QStringLiteral("updated_at"), 1000}};
    // Inserting an existing key replaces its value, so the caller's fields win over the defaults
    // and may add further columns.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insertRow(QStringLiteral("task"), f);
}

qint64 LedgerTest::addFile(qint64 taskPk, const QVariantMap& fields)
{
    // Numbering is per task: with no files yet, n is 1 and the file_id becomes F000001.
    const qint64 n = count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=?"), {taskPk}) + 1;
    // The defaults fit together: 5000 bytes in chunks of 4096 make two chunks, of 4096 and 904
    // bytes. A test that overrides the size may need to override the chunk fields as well.
    QVariantMap f{{QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("file_id"), QStringLiteral("F%1").arg(n, 6, 10, QLatin1Char('0'))},
                  {QStringLiteral("name"), QStringLiteral("a.bin")},
                  {QStringLiteral("size"), 5000},
                  {QStringLiteral("chunk_size"), 4096},
                  {QStringLiteral("chunk_cnt"), 2},
                  {QStringLiteral("chunk_bitmap"), QByteArray(1, '\0')},
                  {QStringLiteral("stage"), QStringLiteral("U")},
                  {QStringLiteral("status"), QStringLiteral("W")},
                  {QStringLiteral("created_at"), 1500},
                  {QStringLiteral("updated_at"), 1600}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insertRow(QStringLiteral("task_file"), f);
}

qint64 LedgerTest::addRecipient(qint64 taskPk, const QString& username, const QString& dstNode,
                                const QVariantMap& fields)
{
    // The tenant columns and task_id are copied from the task, so the recipient matches it even
    // when the task was added with overrides.
    const QVariantMap task = row(QStringLiteral("task"), taskPk);
    QVariantMap f{{QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("corp_id"), task.value(QStringLiteral("corp_id"))},
                  {QStringLiteral("tenant_id"), task.value(QStringLiteral("tenant_id"))},
                  {QStringLiteral("task_id"), task.value(QStringLiteral("task_id"))},
                  {QStringLiteral("username"), username},
                  {QStringLiteral("dst_node"), dstNode},
                  {QStringLiteral("created_at"), 1000}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insertRow(QStringLiteral("task_recipient"), f);
}

qint64 LedgerTest::registeredObject(qint64 taskPk, qint64 filePk)
{
    QString err;
    // A failed registration is recorded without ending the test; a NULL content_object_id then
    // comes back as 0.
    EXPECT_TRUE(ledger().registerTaskFileContent(taskPk, filePk, &err)) << err.toStdString();
    return value(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {filePk}).toLongLong();
}

// Binds fill the placeholders in order. A query that fails is reported, but one that finds no row
// quietly gives an invalid QVariant, which count turns into 0.
QVariant LedgerTest::value(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return QVariant();
    }
    return q.next() ? q.value(0) : QVariant();
}

QVariantMap LedgerTest::row(const QString& table, qint64 id)
{
    QSqlQuery q(db_);
    // A table name cannot be bound as a parameter, so it is put into the text and must be a plain
    // identifier.
    q.prepare(QStringLiteral("SELECT * FROM %1 WHERE id=?").arg(table));
    q.addBindValue(id);
    QVariantMap out;
    // Unlike value, a missing row counts as a test failure here, and the returned map is empty.
    if (!q.exec() || !q.next()) {
        ADD_FAILURE() << "no row " << id << " in " << table.toStdString();
        return out;
    }
    const QSqlRecord r = q.record();
    for (int i = 0; i < r.count(); ++i)
        out.insert(r.fieldName(i), q.value(i));
    return out;
}

qint64 LedgerTest::count(const QString& sql, const QVariantList& binds)
{
    return value(sql, binds).toLongLong();
}

// Returns the error text, or an empty string on success, and records no failure itself, so a test
// can expect a statement to be refused.
QString LedgerTest::exec(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    return q.exec() ? QString() : q.lastError().text();
}

// Turns the tables into one text, so that comparing two snapshots shows whether an operation
// changed any row. Ordering by id keeps the text stable between calls.
QString LedgerTest::snapshot()
{
    QStringList parts;
    for (const char* table : {"content_object", "content_artifact", "content_reference", "processing_lease",
                              "task_file"}) {
        QSqlQuery q(db_);
        if (!q.exec(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(QLatin1String(table)))) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            continue;
        }
        while (q.next()) {
            QStringList cells;
            const QSqlRecord r = q.record();
            // NULL gets its own marker because it would otherwise read the same as an empty
            // string.
            for (int i = 0; i < r.count(); ++i)
                cells << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
            parts << QLatin1String(table) + QLatin1Char(':') + cells.join(u'|');
        }
    }
    return parts.join(u'\n');
}
