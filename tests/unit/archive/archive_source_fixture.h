// Archive tests that need stored content: a finished task file with its content object, its plain final file under
// the data root (or its encrypted copy with its metadata row, made by the real file crypto service over OpenSSL
// and a master key of the test's own), and the storage reservation rows a case asks for.
#pragma once

#include "archive_fixture.h"

#include "archive/vyrn_archive_copy.h"
#include "crypto/vyrn_crypto_file_meta.h"

#include <QByteArray>

struct StoredArchiveFile {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString taskId;
    QString fileId;
    QString finalPath;
    QString cipherPath;
    QByteArray bytes;
    QString sha256;
    VyrnCryptoFileMeta meta;
};

QByteArray archiveTestBytes(qint64 size, int seed);
QString archiveTestSha256(const QByteArray& bytes);
QByteArray archiveTestRead(const QString& path);
bool archiveTestWrite(const QString& path, const QByteArray& bytes);
// Every regular file under the directory, recursively, as paths relative to it.
QStringList archiveTestFilesUnder(const QString& dir);

class ArchiveSourceTest : public ArchiveTest
{
  public:
    // For the case tables, whose lambdas prepare the fixture.
    using ArchiveTest::addRecord;
    using ArchiveTest::archive;
    using ArchiveTest::config_;
    using ArchiveTest::dir_;
    using ArchiveTest::exec;
    using ArchiveTest::setPolicy;

  protected:
    void SetUp() override;
    void TearDown() override;

  public:
    // A finished task file with a content object; its plain final is written unless `writeFinal` is false.
    // `sha256Server` false leaves the file without an expected hash.
    StoredArchiveFile addStored(const QByteArray& bytes, const QVariantMap& taskFields = {}, bool writeFinal = true,
                                bool sha256Server = true);
    // The same file encrypted to its default cipher path with its task_file_crypto row; no plain final.
    StoredArchiveFile addEncrypted(const QByteArray& bytes, const QVariantMap& taskFields = {});
    // A clean scan record, so that the virus gate lets the file pass.
    void markClean(const StoredArchiveFile& f);
    // One active "archive" reservation row of reservation id, owner key and size.
    void addReservation(const QString& reservationId, const QString& ownerKey, qint64 bytes);
    QString archivePathOf(const StoredArchiveFile& f) const;
    QString capturePathOf(const StoredArchiveFile& f) const;
    qint64 count(const QString& sql, const QVariantList& binds = {});
};
