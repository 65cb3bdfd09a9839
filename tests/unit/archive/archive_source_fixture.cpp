/*
 * Builds the stored content the archive tests run on: reproducible bytes, the task, file and
 * content rows describing them, and a plain or an encrypted file on disk. SetUp gives each test
 * its own configuration path and key path and turns the policy on, so it has to run before the
 * builders. addStored creates the rows and returns a StoredArchiveFile with the ids and paths;
 * addEncrypted extends that result with a cipher file and its metadata row. The remaining helpers
 * take the same struct to add a scan record or to work out where the archive puts its files.
 */
#include "archive_source_fixture.h"

#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "storage/vyrn_content_ledger.h"
#include "support/test_sql.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

// The same size and seed give the same bytes on every run, and a shorter result is a prefix of a
// longer one with that seed. Cases use different seeds so that their files differ.
QByteArray archiveTestBytes(qint64 size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = 2166136261u ^ static_cast<quint32>(seed);
    for (qint64 i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits, which the sequence relies on.
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, since the low bits of such a generator repeat after short periods: x
        // = 0x12345678 yields 0x12.
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

QString archiveTestSha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray archiveTestRead(const QString& path)
{
    QFile f(path);
    // A file that can't be opened reads as "<missing>", so a comparison tells it apart from an
    // empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Creates the parent directories first and replaces existing content. A directory that can't be
// made shows up as a failed open, hence false.
bool archiveTestWrite(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList archiveTestFilesUnder(const QString& dir)
{
    QStringList out;
    // Hidden entries are included so that a leftover dot file is seen too; a missing directory
    // gives an empty list.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(dir).relativeFilePath(it.next()));
    // The iterator promises no order; sorting makes the lists comparable.
    out.sort();
    return out;
}

void ArchiveSourceTest::SetUp()
{
    ArchiveTest::SetUp();
    // Space failures reported by a case are remembered per configuration file: each test has its own.
    config_.configPath = dir_.path() + QStringLiteral("/zulvas.json");
    // The master key path lies in the test's temporary directory, so no test picks up another's
    // key.
    config_.crypto.enabled = true;
    config_.crypto.bulkProvider = QStringLiteral("openssl");
    config_.crypto.masterKeyPath = dir_.path() + QStringLiteral("/keys/master.json");
    setPolicy(true);
}

void ArchiveSourceTest::TearDown()
{
    // The copy platform is set through a free function, not on the fixture, so a replacement made
    // by one test would otherwise still be in force in the next.
    setArchiveCopyPlatformForTesting({});
    ArchiveTest::TearDown();
}

// Inserts the task and file rows, then reads back their text ids, as the paths are built from
// those and not from the row keys. The returned sha256 is filled even when sha256Server is false;
// only the column is left out. Failed expectations don't stop the function, so the struct comes
// back either way.
StoredArchiveFile ArchiveSourceTest::addStored(const QByteArray& bytes, const QVariantMap& taskFields, bool writeFinal,
                                               bool sha256Server)
{
    StoredArchiveFile f;
    f.bytes = bytes;
    f.sha256 = archiveTestSha256(bytes);
    f.taskPk = addTask(taskFields);
    QVariantMap fileFields{{QStringLiteral("size"), bytes.size()}};
    if (sha256Server)
        fileFields.insert(QStringLiteral("sha256_server"), f.sha256);
    f.filePk = addFile(f.taskPk, fileFields);
    f.taskId = value(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {f.taskPk}).toString();
    f.fileId = value(QStringLiteral("SELECT file_id FROM task_file WHERE id=?"), {f.filePk}).toString();
    QString err;
    // Runs before the final is written, and for encrypted files none ever is, so registration has
    // to succeed from the rows alone.
    EXPECT_TRUE(VyrnContentLedgerService(config_, db_).registerTaskFileContent(f.taskPk, f.filePk, &err))
        << err.toStdString();
    f.finalPath = taskFinalPath(config_, QStringLiteral("node-a"), tenantKey(tenantId), f.taskId, f.fileId);
    f.cipherPath = taskCipherPath(config_, QStringLiteral("node-a"), tenantKey(tenantId), f.taskId, f.fileId);
    if (writeFinal) {
        EXPECT_TRUE(archiveTestWrite(f.finalPath, bytes));
    }
    return f;
}

// Starts from addStored without a final, encrypts a temporary plain copy to the cipher path, and
// records the metadata that encryption returned. finalPath is still set but names no file.
StoredArchiveFile ArchiveSourceTest::addEncrypted(const QByteArray& bytes, const QVariantMap& taskFields)
{
    StoredArchiveFile f = addStored(bytes, taskFields, false);
    // The row key in the name keeps several files of one test apart: filePk 3 uses "plain-3".
    const QString plain = dir_.path() + QStringLiteral("/plain-%1").arg(f.filePk);
    EXPECT_TRUE(archiveTestWrite(plain, bytes));
    QDir().mkpath(QFileInfo(f.cipherPath).absolutePath());
    VyrnBulkCryptoProvider bulk;
    QString err;
    EXPECT_TRUE(bulk.load(config_.crypto, &err)) << err.toStdString();
    // The services are handed pointers to one another, so each is declared after those it uses and
    // destroyed before them.
    VyrnLocalKeyStore store(&bulk);
    VyrnFileCryptoService crypto(&bulk, &store, &config_.crypto);
    crypto.setContext(config_.nodeId, f.taskId, f.fileId);
    EXPECT_TRUE(crypto.encryptFile(plain, f.cipherPath, config_.crypto.masterKeyPath, 4096, &f.meta, &err))
        << err.toStdString();
    // Left in place, this would be a readable copy of a file meant to exist only encrypted.
    QFile::remove(plain);
    // Has to follow encryptFile, which fills f.meta. The relative path is spelled out here and
    // must name the same file as f.cipherPath; change both together.
    insert(QStringLiteral("task_file_crypto"),
           {{QStringLiteral("file_pk"), f.filePk},
            {QStringLiteral("provider"), f.meta.provider},
            {QStringLiteral("mode"), f.meta.mode},
            {QStringLiteral("algorithm"), f.meta.algorithm},
            {QStringLiteral("frame_size"), f.meta.frameSize},
            {QStringLiteral("cipher_rel_path"),
             QStringLiteral("task/node-a/%1/%2/%3/cipher/final.yvok").arg(tenantKey(tenantId), f.taskId, f.fileId)},
            {QStringLiteral("plain_sha256"), f.meta.plainSha256},
            {QStringLiteral("cipher_sha256"), f.meta.cipherSha256},
            {QStringLiteral("wrap_iv"), f.meta.wrapIv},
            {QStringLiteral("wrapped_key"), f.meta.wrappedKey},
            {QStringLiteral("wrapped_key_mac"), f.meta.wrappedKeyMac},
            {QStringLiteral("preferred_provider"), f.meta.preferredProvider},
            {QStringLiteral("actual_provider"), f.meta.actualProvider},
            {QStringLiteral("fallback_provider"), f.meta.fallbackProvider},
            {QStringLiteral("provider_status"), f.meta.providerStatus},
            {QStringLiteral("local_wrap_node_id"), f.meta.localWrapNodeId}});
    return f;
}

void ArchiveSourceTest::markClean(const StoredArchiveFile& f)
{
    // exec returns the error text, empty on success, so a failed insert shows its message in the
    // expectation.
    EXPECT_EQ(exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                  "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                  "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                  "VALUES(?, ?, 'task_file', ?, ?, ?, ?, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                   {corpId, tenantId, QString::number(f.filePk), f.taskPk, f.filePk, f.bytes.size()}),
              QString());
}

// The reservation id doubles as the idempotency key. The row expires an hour from now, so it stays
// current while the test runs: created at 1000, it ends at 4600.
void ArchiveSourceTest::addReservation(const QString& reservationId, const QString& ownerKey, qint64 bytes)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    insert(QStringLiteral("storage_reservation"), {{QStringLiteral("reservation_id"), reservationId},
                                                   {QStringLiteral("corp_id"), corpId},
                                                   {QStringLiteral("tenant_id"), tenantId},
                                                   {QStringLiteral("operation_type"), QStringLiteral("archive")},
                                                   {QStringLiteral("owner_type"), QStringLiteral("task")},
                                                   {QStringLiteral("owner_key"), ownerKey},
                                                   {QStringLiteral("idempotency_key"), reservationId},
                                                   {QStringLiteral("volume_key"), QStringLiteral("v1")},
                                                   {QStringLiteral("volume_role"), QStringLiteral("archive")},
                                                   {QStringLiteral("granted_bytes"), bytes},
                                                   {QStringLiteral("reserved_bytes"), bytes},
                                                   {QStringLiteral("state"), QStringLiteral("active")},
                                                   {QStringLiteral("expires_at"), now + 3600}});
}

// Computed from the current rootDir at each call; it neither creates the file nor checks that it
// exists.
QString ArchiveSourceTest::archivePathOf(const StoredArchiveFile& f) const
{
    return QDir(config_.archive.rootDir)
        .filePath(archiveRelativePath(QStringLiteral("node-a"), tenantKey(tenantId), f.taskId, f.fileId));
}

// Mirrors the archive path below "_capture/", with the same relative part.
QString ArchiveSourceTest::capturePathOf(const StoredArchiveFile& f) const
{
    return QDir(config_.archive.rootDir)
        .filePath(QStringLiteral("_capture/") +
                  archiveRelativePath(QStringLiteral("node-a"), tenantKey(tenantId), f.taskId, f.fileId));
}

qint64 ArchiveSourceTest::count(const QString& sql, const QVariantList& binds)
{
    // A null or non-numeric value converts to 0, so an expected 0 doesn't by itself prove that a
    // row was returned.
    return value(sql, binds).toLongLong();
}
