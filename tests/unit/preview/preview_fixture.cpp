/*
 * Gives each preview test its own on-disk environment and fills it with rows and files. Set-up
 * copies a shared template database into a temporary directory, opens the copy and inserts one
 * tenant and four users; the builders add rows that refer to those ids, so they depend on it
 * having finished. The task and library file builders keep the row, the scan record and the stored
 * bytes in step, while their parameters let a test spoil one of the three. Builders report trouble
 * as non-fatal expectations and still return the id. Tear-down resets the service clock and lets
 * go of the database before the directory disappears.
 */
#include "preview_fixture.h"

#include "auth/vyrn_credential.h"
#include "storage/vyrn_content_ledger.h"
#include "support/template_db.h"
#include "support/test_sql.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

namespace preview_test
{
namespace
{

// Every path hangs off root, so tests with different temporary directories share no files. The
// function is also handed to the template database as a callable, which keeps tenant mode,
// corporation and node the same on both sides.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.archive.rootDir = root + QStringLiteral("/archive");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("C1");
    c.auth.sessionPepper = QByteArrayLiteral("p12-session-pepper-0123456789");
    c.storage.controlStatePath = root + QStringLiteral("/state/control.json");
    return c;
}

QString templateDatabase()
{
    // A function-local static is built on the first call and lives until the process ends, so
    // later tests reuse the same object and pay for a file copy.
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

}  // namespace

bool writeFileBytes(const QString& path, const QByteArray& bytes)
{
    // Opening a file does not create its directories. The result is ignored because a missing
    // directory makes the open below fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Truncation drops earlier content, so a rewrite with shorter bytes leaves no tail. A short
    // write counts as failure, while an empty array succeeds because 0 == 0.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray extractCodeHash(const QByteArray& pepper, const QString& code)
{
    // The code is hashed as UTF-8. A share row matches a typed code when the pepper is the
    // configured session pepper, which is what the share test passes in.
    return hmacSha256(pepper, code.toUtf8());
}

QByteArray resourceBytes(const VyrnPreviewResource& resource)
{
    // A resource without a file gives the same empty array as an empty file, so tests check the
    // resource's ok flag first.
    if (!resource.file)
        return QByteArray();
    // Rewinding lets the result be right wherever the file position stands. The read stops at the
    // declared size, so surplus bytes on disk would not show up here.
    resource.file->seek(0);
    return resource.file->read(resource.size);
}

void PreviewTest::SetUp()
{
    // A fatal failure here ends set-up and skips the test body, but tear-down still runs, so it
    // has to cope with a handle that was never created.
    ASSERT_TRUE(dir_.isValid());
    const QString source = templateDatabase();
    ASSERT_FALSE(source.isEmpty());
    config_ = baseConfig(dir_.path());
    // QFile::copy neither creates directories nor overwrites an existing target, so the folder
    // comes first and the copy must precede opening the handle.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + QStringLiteral("/db")));
    ASSERT_TRUE(QDir().mkpath(config_.dataRoot));
    ASSERT_TRUE(QFile::copy(source, config_.dbPath));
    handle_ = std::make_unique<VyrnDb>(config_);
    QString err;
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    // QSqlDatabase is a handle to a shared connection, not a connection of its own, which is why
    // tear-down must clear this member explicitly.
    db_ = handle_->database();
    // The tenant goes in before the users, because addUser writes tenantId into each row and would
    // store 0 otherwise.
    tenantId = zulvas_test::insertTestRow(db_, QStringLiteral("tenant_corp"),
                                          {{QStringLiteral("corp_id"), corpId},
                                           {QStringLiteral("name"), QStringLiteral("Previews")},
                                           {QStringLiteral("created_at"), 1000},
                                           {QStringLiteral("updated_at"), 1000}},
                                          &err);
    ASSERT_GT(tenantId, 0) << err.toStdString();
    alice = addUser(QStringLiteral("alice"), QStringLiteral("user"));
    bob = addUser(QStringLiteral("bob"), QStringLiteral("user"));
    carol = addUser(QStringLiteral("carol"), QStringLiteral("user"));
    dave = addUser(QStringLiteral("dave"), QStringLiteral("user"));
    // The clock override is static and outlives a fixture, so a time pinned by one test would leak
    // into the next without this reset.
    VyrnPreviewService::setClockForTesting(0);
}

void PreviewTest::TearDown()
{
    VyrnPreviewService::setClockForTesting(0);
    // The order matters: Qt expects no live QSqlDatabase copies when a connection is removed, so
    // the copy is dropped first, then the owning handle, then this thread's remaining connections.
    // The temporary directory is deleted later still, with the members.
    db_ = QSqlDatabase();
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

qint64 PreviewTest::addUser(const QString& name, const QString& role)
{
    QString err;
    const qint64 id = zulvas_test::insertTestRow(db_, QStringLiteral("app_user"),
                                                 {{QStringLiteral("corp_id"), corpId},
                                                  {QStringLiteral("tenant_id"), tenantId},
                                                  {QStringLiteral("username"), name},
                                                  {QStringLiteral("created_at"), 1000},
                                                  {QStringLiteral("updated_at"), 1000}},
                                                 &err);
    EXPECT_GT(id, 0) << err.toStdString();
    Q_UNUSED(role);
    return id;
}

// Builds the caller in memory without a query. An id other than the four fixture users keeps the
// default username, and addLibraryFile copies that name into the owner column.
AuthUser PreviewTest::user(qint64 id) const
{
    AuthUser u;
    u.userId = id;
    u.tenantId = tenantId;
    u.corpId = corpId;
    u.role = QStringLiteral("user");
    if (id == alice)
        u.username = QStringLiteral("alice");
    else if (id == bob)
        u.username = QStringLiteral("bob");
    else if (id == carol)
        u.username = QStringLiteral("carol");
    else if (id == dave)
        u.username = QStringLiteral("dave");
    return u;
}

// Returns the numeric row key that addFile needs as taskPk; the textual task id is a separate
// value. The creator is stored as a numeric id, the recipient as a username.
qint64 PreviewTest::addTask(const TaskSpec& spec)
{
    QString err;
    QVariantMap row{{QStringLiteral("task_id"), spec.taskId},   {QStringLiteral("corp_id"), corpId},
                    {QStringLiteral("tenant_id"), tenantId},    {QStringLiteral("local_node"), node},
                    {QStringLiteral("src_node"), node},         {QStringLiteral("dst_node"), spec.dstNode},
                    {QStringLiteral("dst_user"), spec.dstUser}, {QStringLiteral("creator_user_id"), alice},
                    {QStringLiteral("status"), spec.status},    {QStringLiteral("created_at"), 1000},
                    {QStringLiteral("updated_at"), 1000}};
    if (!spec.approvalStatus.isEmpty())
        row.insert(QStringLiteral("approval_status"), spec.approvalStatus);
    if (!spec.approvalRequestId.isEmpty())
        row.insert(QStringLiteral("approval_request_id"), spec.approvalRequestId);
    if (spec.cancelled)
        row.insert(QStringLiteral("cancelled_at"), 1200);
    const qint64 id = zulvas_test::insertTestRow(db_, QStringLiteral("task"), row, &err);
    EXPECT_GT(id, 0) << err.toStdString();
    return id;
}

// taskPk links the row, while taskId goes into the path on disk. Both must name the same task, or
// the bytes land in another task's place.
qint64 PreviewTest::addFile(qint64 taskPk, const QString& taskId, const FileSpec& spec)
{
    QString err;
    // Size and hash are computed from the given bytes, so the row agrees with the stored file. The
    // chunk columns describe one received chunk, which fits content of up to 1048576 bytes.
    QVariantMap row{{QStringLiteral("task_pk"), taskPk},
                    {QStringLiteral("file_id"), spec.fileId},
                    {QStringLiteral("name"), spec.name},
                    {QStringLiteral("size"), spec.bytes.size()},
                    {QStringLiteral("sha256_server"),
                     QString::fromLatin1(QCryptographicHash::hash(spec.bytes, QCryptographicHash::Sha256).toHex())},
                    {QStringLiteral("chunk_size"), 1048576},
                    {QStringLiteral("chunk_cnt"), 1},
                    {QStringLiteral("chunk_bitmap"), QByteArray(1, '\1')},
                    {QStringLiteral("stage"), QStringLiteral("U")},
                    {QStringLiteral("status"), spec.status},
                    {QStringLiteral("created_at"), 1500},
                    {QStringLiteral("updated_at"), 1600}};
    if (!spec.errorCode.isEmpty())
        row.insert(QStringLiteral("error_code"), spec.errorCode);
    const qint64 id = zulvas_test::insertTestRow(db_, QStringLiteral("task_file"), row, &err);
    EXPECT_GT(id, 0) << err.toStdString();
    // The ledger call takes the new row's id, so it has to follow the insert.
    VyrnContentLedgerService ledger(config_, db_);
    EXPECT_TRUE(ledger.registerTaskFileContent(taskPk, id, &err)) << err.toStdString();
    if (!spec.scan.isEmpty())
        addScanRecord(QStringLiteral("task_file"), QString::number(id), taskPk, id, spec.scan);
    if (spec.store) {
        EXPECT_TRUE(writeFileBytes(taskFinalPath(config_, node, tenantKey(tenantId), taskId, spec.fileId), spec.bytes));
    }
    return id;
}

qint64 PreviewTest::addPolicy(const QString& policyId, const QString& taskId, const QVariant& fileId,
                              const QString& mode, qint64 updatedAt, const QVariantMap& extra)
{
    QString err;
    QVariantMap row{{QStringLiteral("corp_id"), corpId},       {QStringLiteral("tenant_id"), tenantId},
                    {QStringLiteral("policy_id"), policyId},   {QStringLiteral("task_id"), taskId},
                    {QStringLiteral("permission_mode"), mode}, {QStringLiteral("created_at"), 1000},
                    {QStringLiteral("updated_at"), updatedAt}};
    if (!fileId.isNull())
        row.insert(QStringLiteral("file_id"), fileId);
    // Extras go in last and replace a base column of the same name, so a test can override a
    // default as well as add a column.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        row.insert(it.key(), it.value());
    const qint64 id = zulvas_test::insertTestRow(db_, QStringLiteral("file_outbound_policy"), row, &err);
    EXPECT_GT(id, 0) << err.toStdString();
    return id;
}

// The storage key and the path written below both come from the file id: "L1" gives library/L1
// under the data root. Overriding storage_key through extra does not move the written file.
qint64 PreviewTest::addLibraryFile(const QString& fileId, qint64 ownerId, const QString& name, const QByteArray& bytes,
                                   const QVariantMap& extra)
{
    QString err;
    QVariantMap row{{QStringLiteral("corp_id"), corpId},
                    {QStringLiteral("tenant_id"), tenantId},
                    {QStringLiteral("file_id"), fileId},
                    {QStringLiteral("owner_user_id"), ownerId},
                    {QStringLiteral("owner_username"), user(ownerId).username},
                    {QStringLiteral("name"), name},
                    {QStringLiteral("size"), bytes.size()},
                    {QStringLiteral("storage_key"), QStringLiteral("library/%1").arg(fileId)},
                    {QStringLiteral("created_at"), 1000},
                    {QStringLiteral("updated_at"), 1000}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        row.insert(it.key(), it.value());
    const qint64 id = zulvas_test::insertTestRow(db_, QStringLiteral("file_library"), row, &err);
    EXPECT_GT(id, 0) << err.toStdString();
    EXPECT_TRUE(writeFileBytes(QDir(config_.dataRoot).filePath(QStringLiteral("library/%1").arg(fileId)), bytes));
    // Library scans are keyed by the textual file id, task file scans by the row id as text. The
    // two zeros are stored as NULL.
    addScanRecord(QStringLiteral("library_file"), fileId, 0, 0, QStringLiteral("clean"));
    return id;
}

void PreviewTest::addScanRecord(const QString& targetType, const QString& targetId, qint64 taskPk, qint64 filePk,
                                const QString& status, const QString& reasonCode)
{
    // The counter runs for the whole process, giving update times 101, 102 and so on, so a later
    // record for the same target is strictly newer.
    static int seq = 0;
    const bool clean = status == QLatin1String("clean");
    EXPECT_EQ(exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                  "task_pk, file_pk, file_size, sha256, status, reason_code, engine_version, "
                                  "signature_version, signature_db_updated_at, scan_started_at, scan_finished_at, "
                                  "updated_at) VALUES(?,?,?,?,?,?,0,'',?,?,?,?,?,1,1,?)"),
                   {corpId, tenantId, targetType, targetId, taskPk > 0 ? QVariant(taskPk) : QVariant(),
                    filePk > 0 ? QVariant(filePk) : QVariant(), status,
                    reasonCode.isEmpty() ? QVariant() : QVariant(reasonCode), clean ? "e1" : "", clean ? "s1" : "",
                    clean ? 1 : 0, 100 + (++seq)}),
              QString());
}

// Binds fill the question marks in order. Success gives an empty string and failure the error with
// its SQL, so comparing with an empty string prints the cause.
QString PreviewTest::exec(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    return q.exec() ? QString() : q.lastError().text() + QStringLiteral(" in ") + sql;
}

// Returns the first column of the first row. No row and a failed query both give an invalid
// variant, but a failed query also fails the test; count() turns either into 0.
QVariant PreviewTest::value(const QString& sql, const QVariantList& binds)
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

}  // namespace preview_test
