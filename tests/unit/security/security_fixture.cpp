/*
 * Gives each test a database file of its own, copied from one template per process, and the row
 * builders and query helpers that work on it. SetUp copies and opens the file, then inserts the
 * tenant; the builders hang their rows on that tenantId, and the helpers and the pipeline service
 * use the same connection, db_, so they see rows of a transaction still open. Text ids come from
 * the shared counter seq_. TearDown ends an open transaction and lets go of the connection before
 * the handle. The free functions turn rows and JSON into text that can be compared between runs.
 */
#include "security_fixture.h"
#include "support/test_sql.h"
#include "support/template_db.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <mutex>

// Hangs each path on root, so fixtures with different directories share no file: root /tmp/x gives
// /tmp/x/db/zulvas.db. It only fills in values and creates nothing on disk; SetUp makes the db
// directory.
VyrnConfig securityTestConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("multi");
    // Differs from the corp-sec that the builders write, so a corp id taken from the configuration
    // can be told from one taken from a row.
    c.tenant.corpId = QStringLiteral("corp-config");
    c.antivirus.enabled = true;
    c.antivirus.mode = QStringLiteral("localSocket");
    c.antivirus.socketPath = root + QStringLiteral("/clamd.sock");
    c.crypto.enabled = true;
    c.crypto.bulkProvider = QStringLiteral("openssl");
    c.crypto.masterKeyPath = root + QStringLiteral("/master.key");
    c.archive.rootDir = root + QStringLiteral("/archive");
    return c;
}

namespace {

// The local static is built at the first call and kept until the process ends, so later tests
// reuse it. SetUp takes an empty path as failure.
QString templateDatabase()
{
    static zulvas_test::TemplateDatabase database;
    return database.path(securityTestConfig);
}

}  // namespace

// QJsonObject keeps its keys sorted and Compact adds no spaces, so equal objects give equal text.
QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Columns a=1 and b NULL of table t give "t a=[1] b=NULL"; an empty string shows as [], so it
// stays apart from NULL.
QString rowLine(const QString& table, const QSqlRecord& row, const QString& skipColumn)
{
    QString out = table;
    for (int i = 0; i < row.count(); ++i) {
        if (row.fieldName(i) == skipColumn)
            continue;
        const QVariant v = row.value(i);
        out += QLatin1Char(' ') + row.fieldName(i) + QLatin1Char('=') +
               (v.isNull() ? QStringLiteral("NULL") : QLatin1Char('[') + v.toString() + QLatin1Char(']'));
    }
    return out + QLatin1Char('\n');
}

// Both bounds count as inside. With 1000000000 to 1000000100, "[1000000050] [999999999]" becomes
// "[<time>] [999999999]".
QString maskTimesWithin(const QString& text, qint64 from, qint64 to)
{
    // The word boundaries keep a run of 12 or more digits whole: without them its first 11 digits
    // would match. Digits joined to a letter or underscore are left alone too.
    static const QRegularExpression number(QStringLiteral("\\b\\d{9,11}\\b"));
    QString masked;
    qsizetype last = 0;
    for (auto it = number.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qint64 n = m.captured().toLongLong();
        masked += text.mid(last, m.capturedStart() - last);
        masked += n >= from && n <= to ? QStringLiteral("<time>") : m.captured();
        last = m.capturedEnd();
    }
    // Adds what follows the last match, which is the whole text when nothing matched.
    return masked + text.mid(last);
}

// The counter gives a new name per call (plain-1, plain-2). QFile closes on return, so the bytes
// are written out before the caller opens the path.
QString SecurityTest::writeFile(const QByteArray& bytes)
{
    const QString path = dir_.filePath(QStringLiteral("plain-%1").arg(++files_));
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// A failed ASSERT leaves SetUp at once; googletest then skips the test body but still runs
// TearDown, which therefore has to cope with a database that was not opened.
void SecurityTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    const QString source = templateDatabase();
    ASSERT_FALSE(source.isEmpty());
    config_ = securityTestConfig(dir_.path());
    // QFile::copy creates no directories, so the target's parent has to exist first.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + QStringLiteral("/db")));
    ASSERT_TRUE(QFile::copy(source, config_.dbPath));
    handle_ = std::make_unique<VyrnDb>(config_);
    QString err;
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    db_ = handle_->database();
    tenantId = insert(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                                      {QStringLiteral("name"), QStringLiteral("Security")}});
}

void SecurityTest::TearDown()
{
    // The setter belongs to the class, not to one service object, so a sleep set by one test is
    // cleared here for the next.
    VyrnSecurityPipelineService::setBusySleepForTesting({});
    // Without an open transaction SQLite refuses the ROLLBACK; that is the usual case, so the
    // result is ignored.
    if (db_.isOpen())
        QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));  // a test that stopped inside its transaction
    // db_ shares the handle's connection, so it is dropped first; the release by path comes last,
    // when the fixture holds no reference.
    db_ = QSqlDatabase();
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

// Fills the time columns only where the table has them and the caller gave none; the fixed 1000
// keeps rows equal between runs. A failed insert marks the test failed but does not stop it.
qint64 SecurityTest::insert(const QString& table, const QVariantMap& given)
{
    QVariantMap fields = given;
    QSqlRecord columns = db_.record(table);
    if (columns.contains(QStringLiteral("created_at")) && !fields.contains(QStringLiteral("created_at")))
        fields.insert(QStringLiteral("created_at"), 1000);
    if (columns.contains(QStringLiteral("updated_at")) && !fields.contains(QStringLiteral("updated_at")))
        fields.insert(QStringLiteral("updated_at"), 1000);
    QString err;
    const qint64 id = zulvas_test::insertTestRow(db_, table, fields, &err);
    if (!err.isEmpty())
        ADD_FAILURE() << err.toStdString();
    return id;
}

// seq_ also numbers files and archive records, so ids are unique but have gaps: task T1, file
// F000002, task T3.
qint64 SecurityTest::addTask(const QVariantMap& given)
{
    QVariantMap f{{QStringLiteral("task_id"), QStringLiteral("T%1").arg(++seq_)},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("local_node"), QStringLiteral("node-a")},
                  {QStringLiteral("src_node"), QStringLiteral("node-a")},
                  {QStringLiteral("src_user"), QStringLiteral("alice")},
                  {QStringLiteral("dst_type"), QStringLiteral("user")}};
    // QVariantMap::insert replaces an existing key, so the caller's value wins over the default, a
    // null one included.
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("task"), f);
}

// The defaults agree with each other: 10 bytes fit one chunk of 4096, with a one-byte bitmap of
// zeros. A caller that changes the size has to change chunk_cnt and the bitmap as well.
qint64 SecurityTest::addFile(qint64 taskPk, const QVariantMap& given)
{
    QVariantMap f{{QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("file_id"), QStringLiteral("F%1").arg(++seq_, 6, 10, QLatin1Char('0'))},
                  {QStringLiteral("name"), QStringLiteral("a.txt")},
                  {QStringLiteral("size"), 10},
                  {QStringLiteral("chunk_size"), 4096},
                  {QStringLiteral("chunk_cnt"), 1},
                  {QStringLiteral("chunk_bitmap"), QByteArray(1, '\0')},
                  {QStringLiteral("stage"), QStringLiteral("U")},
                  {QStringLiteral("status"), QStringLiteral("W")}};
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("task_file"), f);
}

// Deletes before inserting, so a test can call it again to change the policy and the tenant still
// has one row.
void SecurityTest::setArchivePolicy(bool enabled, bool localSends, bool crossNodeSends, qint64 updatedAt)
{
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_archive_policy WHERE tenant_id=?"), {tenantId}), QString());
    insert(QStringLiteral("file_archive_policy"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                                   {QStringLiteral("tenant_id"), tenantId},
                                                   {QStringLiteral("enabled"), enabled ? 1 : 0},
                                                   {QStringLiteral("archive_local_sends"), localSends ? 1 : 0},
                                                   {QStringLiteral("archive_cross_node_sends"), crossNodeSends ? 1 : 0},
                                                   {QStringLiteral("updated_at"), updatedAt}});
}

// Earlier records stay. Calls with the default time tie at 100, so a test that needs an order
// passes a later checkedAt.
void SecurityTest::addHealth(const QString& moduleKey, const QString& status, qint64 checkedAt)
{
    insert(QStringLiteral("module_health_record"), {{QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                                                    {QStringLiteral("tenant_id"), tenantId},
                                                    {QStringLiteral("module_key"), moduleKey},
                                                    {QStringLiteral("provider_key"), QStringLiteral("p")},
                                                    {QStringLiteral("health_status"), status},
                                                    {QStringLiteral("checked_at"), checkedAt}});
}

// The task and file rows are stored before the transaction begins, so both keys are set even if
// the freeze fails. In that case the ASSERT returns with the transaction open, and TearDown rolls
// it back.
void SecurityTest::frozenFile(qint64* taskPk, qint64* filePk, const QVariantMap& taskFields)
{
    *taskPk = addTask(taskFields);
    *filePk = addFile(*taskPk);
    QString err;
    begin();
    ASSERT_TRUE(pipeline().freezeFilePlan(*taskPk, *filePk, tenantId, &err)) << err.toStdString();
    commit();
}

qint64 SecurityTest::addArchiveRecord(qint64 taskPk, qint64 filePk, const QString& status, const QVariantMap& given)
{
    // A braced list is evaluated left to right, so file_id sees the seq_ already raised for
    // archive_id: A5 goes with F5. The link to the real rows is in task_pk and file_pk, not in
    // these texts.
    QVariantMap f{{QStringLiteral("archive_id"), QStringLiteral("A%1").arg(++seq_)},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-sec")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("file_pk"), filePk},
                  {QStringLiteral("task_id"), QStringLiteral("T%1").arg(taskPk)},
                  {QStringLiteral("file_id"), QStringLiteral("F%1").arg(seq_)},
                  {QStringLiteral("file_name"), QStringLiteral("a.txt")},
                  {QStringLiteral("src_node"), QStringLiteral("node-a")},
                  {QStringLiteral("archive_root"), QStringLiteral("/archive")},
                  {QStringLiteral("status"), status}};
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("file_archive_record"), f);
}

// A failing statement and an empty result both give an invalid QVariant, which toInt() turns into
// 0 and toString() into an empty string.
QVariant SecurityTest::value(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    if (!q.exec() || !q.next())
        return QVariant();
    return q.value(0);
}

// An empty map means that no such fact row exists, which tests use to show that a stage got none.
QVariantMap SecurityTest::fact(qint64 taskPk, qint64 filePk, const QString& step)
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT * FROM task_security_processing WHERE task_pk=? AND file_pk=? AND step_key=?"));
    q.addBindValue(taskPk);
    q.addBindValue(filePk);
    q.addBindValue(step);
    QVariantMap out;
    if (q.exec() && q.next()) {
        const QSqlRecord r = q.record();
        for (int i = 0; i < r.count(); ++i)
            out.insert(r.fieldName(i), r.value(i));
    }
    return out;
}

// Returns the database's message instead of a bool, so comparing with QString() prints the cause
// when a statement fails.
QString SecurityTest::exec(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    return q.exec() ? QString() : q.lastError().text();
}

// IMMEDIATE takes the write lock here rather than at the first write. SQLite does not nest BEGIN,
// so no transaction may be open yet.
void SecurityTest::begin()
{
    ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
}

void SecurityTest::rollback()
{
    ASSERT_EQ(exec(QStringLiteral("ROLLBACK")), QString());
}

void SecurityTest::commit()
{
    ASSERT_EQ(exec(QStringLiteral("COMMIT")), QString());
}
