/*
 * Gives a download test its own database, directories and stored files, built below one temporary
 * root. Setup copies a shared template database, opens the copy and inserts a tenant and a user;
 * the ids of those rows feed the later inserts, so no helper that adds rows works before it. The
 * file helpers stack up: common rows first, then plain or encrypted bytes on disk, then the
 * delivery and scan state that makes a file bob's. Small query helpers let tests read or change
 * rows through the same connection. Teardown lets go of that connection in a fixed order.
 */
#include "download_fixture.h"

#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "storage/vyrn_content_ledger.h"
#include "support/template_db.h"
#include "support/test_sql.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

namespace {

// Depends on nothing but the root, so the template build and the tests share the same settings and
// differ in paths alone. The data, archive, database, key and state paths all lie below that root,
// which keeps tests apart.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.archive.rootDir = root + QStringLiteral("/archive");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("corp-d");
    c.crypto.enabled = true;
    c.crypto.bulkProvider = QStringLiteral("openssl");
    c.crypto.masterKeyPath = root + QStringLiteral("/keys/master.json");
    c.storage.controlStatePath = root + QStringLiteral("/state/control.json");
    return c;
}

// The function-local static keeps one TemplateDatabase for the whole process, so its state is
// shared by the tests that run in it.
QString templateDatabase()
{
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

// The result of mkpath is not checked because a missing directory makes the open fail, which
// returns false. A short write returns false too.
bool writeBytes(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace

// Repeatable content: the same size and seed give the same bytes, and a shorter size gives a
// prefix of a longer one. Each step keeps the top eight bits of the state, because the low bits of
// such a generator repeat after short cycles.
QByteArray testBytes(int size, int seed)
{
    QByteArray out(size, '\0');
    quint32 x = 2654435761u * static_cast<quint32>(seed + 1);
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

QString sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// The order matters: QFile::copy neither creates directories nor overwrites a file, so the db
// directory is made first, and the copy must be in place before VyrnDb opens that path. The tenant
// row comes before the user row, which refers to its id.
void DownloadTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    const QString source = templateDatabase();
    ASSERT_FALSE(source.isEmpty());
    config_ = baseConfig(dir_.path());
    ASSERT_TRUE(QDir().mkpath(dir_.path() + QStringLiteral("/db")));
    ASSERT_TRUE(QDir().mkpath(config_.dataRoot));
    ASSERT_TRUE(QDir().mkpath(config_.archive.rootDir));
    ASSERT_TRUE(QFile::copy(source, config_.dbPath));
    handle_ = std::make_unique<VyrnDb>(config_);
    QString err;
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    db_ = handle_->database();
    err.clear();
    tenantId = zulvas_test::insertTestRow(db_, QStringLiteral("tenant_corp"),
                                          {{QStringLiteral("corp_id"), corpId},
                                           {QStringLiteral("name"), QStringLiteral("Downloads")},
                                           {QStringLiteral("created_at"), 1000},
                                           {QStringLiteral("updated_at"), 1000}},
                                          &err);
    ASSERT_GT(tenantId, 0) << err.toStdString();
    userId = zulvas_test::insertTestRow(db_, QStringLiteral("app_user"),
                                        {{QStringLiteral("corp_id"), corpId},
                                         {QStringLiteral("tenant_id"), tenantId},
                                         {QStringLiteral("username"), QStringLiteral("alice")},
                                         {QStringLiteral("created_at"), 1000},
                                         {QStringLiteral("updated_at"), 1000}},
                                        &err);
    ASSERT_GT(userId, 0) << err.toStdString();
}

// Qt warns when a connection is removed while a QSqlDatabase copy still refers to it. So the
// member copy is emptied first, then the handle is destroyed, and the thread's connections for
// this path are released last.
void DownloadTest::TearDown()
{
    db_ = QSqlDatabase();
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

// Writes database rows only; the callers set storagePath and create the bytes. Failures are
// reported with EXPECT because ASSERT macros need a void function, so a failed insert still
// returns a struct, with an unusable key.
StoredTestFile DownloadTest::addFileRows(const QByteArray& plain)
{
    StoredTestFile f;
    f.plain = plain;
    // The counter gives T1, T2 and so on within a test. The file id can stay the same for every
    // file because each one gets its own task.
    f.taskId = QStringLiteral("T%1").arg(++seq_);
    f.fileId = QStringLiteral("F000001");
    QString err;
    f.taskPk = zulvas_test::insertTestRow(db_, QStringLiteral("task"),
                                          {{QStringLiteral("task_id"), f.taskId},
                                           {QStringLiteral("corp_id"), corpId},
                                           {QStringLiteral("tenant_id"), tenantId},
                                           {QStringLiteral("local_node"), srcNode},
                                           {QStringLiteral("src_node"), srcNode},
                                           {QStringLiteral("creator_user_id"), userId},
                                           {QStringLiteral("approval_status"), QStringLiteral("approved")},
                                           {QStringLiteral("incomplete_upload_days"), 1},
                                           {QStringLiteral("pending_approval_file_days"), 7},
                                           {QStringLiteral("completed_file_days"), 7},
                                           {QStringLiteral("created_at"), 1000},
                                           {QStringLiteral("updated_at"), 1000}},
                                          &err);
    EXPECT_GT(f.taskPk, 0) << err.toStdString();
    // The row describes one complete chunk of at most 1048576 bytes: chunk_cnt is 1 and the bitmap
    // is a single byte of value 1. Content above that size would contradict these columns. Size
    // and both hashes are those of the plaintext, also for a file that is later encrypted.
    f.filePk = zulvas_test::insertTestRow(db_, QStringLiteral("task_file"),
                                          {{QStringLiteral("task_pk"), f.taskPk},
                                           {QStringLiteral("file_id"), f.fileId},
                                           {QStringLiteral("name"), QStringLiteral("a.bin")},
                                           {QStringLiteral("size"), plain.size()},
                                           {QStringLiteral("sha256_server"), sha256Hex(plain)},
                                           {QStringLiteral("sha256_client"), sha256Hex(plain)},
                                           {QStringLiteral("chunk_size"), 1048576},
                                           {QStringLiteral("chunk_cnt"), 1},
                                           {QStringLiteral("chunk_bitmap"), QByteArray(1, '\1')},
                                           {QStringLiteral("stage"), QStringLiteral("U")},
                                           {QStringLiteral("status"), QStringLiteral("F")},
                                           {QStringLiteral("created_at"), 1500},
                                           {QStringLiteral("updated_at"), 1600}},
                                          &err);
    EXPECT_GT(f.filePk, 0) << err.toStdString();
    // Registration takes the keys of both rows, so it has to follow the two inserts.
    VyrnContentLedgerService ledger(config_, db_);
    EXPECT_TRUE(ledger.registerTaskFileContent(f.taskPk, f.filePk, &err)) << err.toStdString();
    return f;
}

StoredTestFile DownloadTest::addPlainFile(const QByteArray& plain)
{
    StoredTestFile f = addFileRows(plain);
    f.storagePath = taskFinalPath(config_, srcNode, tenantKey(tenantId), f.taskId, f.fileId);
    EXPECT_TRUE(writeBytes(f.storagePath, plain));
    return f;
}

// Encrypts a real file rather than faking the columns: the plaintext goes to a scratch source, the
// cipher file to its storage path, and the metadata returned by the encryption fills the crypto
// row.
StoredTestFile DownloadTest::addEncryptedFile(const QByteArray& plain)
{
    StoredTestFile f = addFileRows(plain);
    // addFileRows has just raised the counter, so the name matches the task: T2 is encrypted from
    // source-2.bin, and two files in one test don't share a source.
    const QString source = dir_.path() + QStringLiteral("/source-%1.bin").arg(seq_);
    EXPECT_TRUE(writeBytes(source, plain));
    f.storagePath = taskCipherPath(config_, srcNode, tenantKey(tenantId), f.taskId, f.fileId);
    QDir().mkpath(QFileInfo(f.storagePath).absolutePath());
    // Store and crypto service hold pointers to the provider, so it is declared before them and
    // destroyed after them.
    VyrnBulkCryptoProvider bulk;
    QString err;
    EXPECT_TRUE(bulk.load(config_.crypto, &err)) << err.toStdString();
    VyrnLocalKeyStore store(&bulk);
    VyrnFileCryptoService crypto(&bulk, &store, &config_.crypto);
    crypto.setContext(config_.nodeId, f.taskId, f.fileId);
    EXPECT_TRUE(crypto.encryptFile(source, f.storagePath, config_.crypto.masterKeyPath, 4096, &f.meta, &err))
        << err.toStdString();
    // The multi-argument form of arg fills all places in one pass, so a percent sign inside a
    // value is not taken for a placeholder. For task T1 the path ends in
    // /T1/F000001/cipher/final.yvok.
    const QString rel = QStringLiteral("/task/%1/%2/%3/%4/cipher/final.yvok")
                            .arg(srcNode, tenantKey(tenantId), f.taskId, f.fileId);
    // Must come after encryptFile, which fills the metadata copied here; the row is tied to its
    // file through file_pk.
    const qint64 id = zulvas_test::insertTestRow(
        db_, QStringLiteral("task_file_crypto"),
        {{QStringLiteral("file_pk"), f.filePk},
         {QStringLiteral("provider"), f.meta.provider},
         {QStringLiteral("mode"), f.meta.mode},
         {QStringLiteral("algorithm"), f.meta.algorithm},
         {QStringLiteral("frame_size"), f.meta.frameSize},
         {QStringLiteral("cipher_rel_path"), rel},
         {QStringLiteral("plain_sha256"), f.meta.plainSha256},
         {QStringLiteral("cipher_sha256"), f.meta.cipherSha256},
         {QStringLiteral("wrap_iv"), f.meta.wrapIv},
         {QStringLiteral("wrapped_key"), f.meta.wrappedKey},
         {QStringLiteral("wrapped_key_mac"), f.meta.wrappedKeyMac},
         {QStringLiteral("preferred_provider"), f.meta.preferredProvider},
         {QStringLiteral("actual_provider"), f.meta.actualProvider},
         {QStringLiteral("fallback_provider"), f.meta.fallbackProvider},
         {QStringLiteral("provider_status"), f.meta.providerStatus},
         {QStringLiteral("local_wrap_node_id"), f.meta.localWrapNodeId},
         {QStringLiteral("created_at"), 1700},
         {QStringLiteral("updated_at"), 1700}},
        &err);
    EXPECT_GT(id, 0) << err.toStdString();
    return f;
}

// Returns the first column of the first row. No row gives an invalid QVariant without failing the
// test, while an SQL error gives the same value and also records a failure. Binds fill the
// question marks in order.
QVariant DownloadTest::value(const QString& sql, const QVariantList& binds)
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

// Returns the first matching row keyed by column name. Unlike value, finding no row is a test
// failure here. The condition is pasted into the SQL text, so changing values belong in the binds.
QVariantMap DownloadTest::jobRow(const QString& where, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT * FROM backend_job WHERE ") + where);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    QVariantMap out;
    if (!q.exec() || !q.next()) {
        ADD_FAILURE() << "no job where " << where.toStdString();
        return out;
    }
    const QSqlRecord r = q.record();
    for (int i = 0; i < r.count(); ++i)
        out.insert(r.fieldName(i), q.value(i));
    return out;
}

// Returns an empty string on success and the database's error text otherwise, so comparing with
// QString() prints the reason. An update that matches no row still counts as success.
QString DownloadTest::exec(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    return q.exec() ? QString() : q.lastError().text();
}

// Turns a stored file into one addressed to bob, then records a clean scan for it. The user name
// is written as text, so it must stay equal to the one addBob inserts.
StoredTestFile DownloadTest::addDeliveredToBob(const QByteArray& plain, bool encrypted)
{
    StoredTestFile f = encrypted ? addEncryptedFile(plain) : addPlainFile(plain);
    EXPECT_EQ(exec(QStringLiteral("UPDATE task SET dst_user='bob', dst_node='node-a', status='F' WHERE id=?"),
                   {f.taskPk}),
              QString());
    // The scan row names the file twice, as text in target_id and as a number in file_pk. Its size
    // and hash are those of the plaintext, equal to the values in task_file even when the stored
    // bytes are encrypted.
    EXPECT_EQ(exec(QStringLiteral(
                       "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                       "file_pk, file_size, sha256, status, engine_version, signature_version, "
                       "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                       "VALUES(?, ?, 'task_file', ?, ?, ?, ?, ?, 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                   {corpId, tenantId, QString::number(f.filePk), f.taskPk, f.filePk, plain.size(),
                    sha256Hex(plain)}),
              QString());
    return f;
}

// Inserts the user and builds the matching identity by hand; the session id is a plain literal
// with no row written for it here. Needs the tenant id from SetUp.
AuthUser DownloadTest::addBob()
{
    QString err;
    AuthUser bob;
    bob.userId = zulvas_test::insertTestRow(conn(), QStringLiteral("app_user"),
                                            {{QStringLiteral("corp_id"), corpId},
                                             {QStringLiteral("tenant_id"), tenantId},
                                             {QStringLiteral("username"), QStringLiteral("bob")},
                                             {QStringLiteral("created_at"), 1000},
                                             {QStringLiteral("updated_at"), 1000}},
                                            &err);
    EXPECT_GT(bob.userId, 0) << err.toStdString();
    // A negative result from a failed insert becomes 0, so callers can test for failure with a
    // single check for an id above zero.
    bob.userId = qMax<qint64>(bob.userId, 0);
    bob.tenantId = tenantId;
    bob.corpId = corpId;
    bob.username = QStringLiteral("bob");
    bob.role = QStringLiteral("user");
    bob.sessionId = QStringLiteral("S-bob");
    return bob;
}
