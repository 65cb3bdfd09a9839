/*
 * Checks the content version key, a SHA-256 in hex over a small JSON document built from a file's
 * task_file row, its crypto row and the size of the stored file. The first tests rebuild that
 * document by hand and compare the hashes. A parameterised suite then changes one input at a time
 * and looks whether the key moves. The last test covers the stored check that compares a
 * remembered key with the current rows.
 */
#include "download_fixture.h"

#include "crypto/vyrn_crypto_file_meta.h"

#include <QCryptographicHash>
#include <QFile>

#include <functional>

namespace {

// The key written out by hand from the rows and the stored file, without the Qt JSON writer.
QString expectedKey(qint64 filePk, const QString& fileId, qint64 size, const QString& fileSha, bool crypto,
                    const QString& cipherRel, const QString& plainSha, const QString& cipherSha,
                    const QString& algorithm, int frameSize, qint64 contentPathSize)
{
    // The keys stand in alphabetical order and filePk is a quoted string, while the three sizes
    // are bare numbers; any other spelling gives a different hash. Nothing is escaped, so the
    // values must hold no quotes or backslashes. The arguments come in two calls because one call
    // takes nine strings at most: the first fills %1 to %9, the second the remaining %10 and %11.
    const QString text =
        QStringLiteral("{\"algorithm\":\"%1\",\"cipherRelPath\":\"%2\",\"cipherSha256\":\"%3\",\"contentPathSize\":%4,"
                       "\"crypto\":%5,\"fileId\":\"%6\",\"filePk\":\"%7\",\"fileSha256\":\"%8\",\"frameSize\":%9,"
                       "\"plainSha256\":\"%10\",\"schema\":\"task-file-content-v1\",\"size\":%11}")
            .arg(algorithm, cipherRel, cipherSha, QString::number(contentPathSize),
                 crypto ? QStringLiteral("true") : QStringLiteral("false"), fileId, QString::number(filePk), fileSha,
                 QString::number(frameSize))
            .arg(plainSha, QString::number(size));
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

class ContentVersionTest : public DownloadTest {
public:
    // Leaves out the optional outputs, which may be null. A failure is recorded but does not stop
    // the test, and the caller then gets an empty key.
    QString key(const StoredTestFile& f, QString* err = nullptr)
    {
        QString k;
        QString e;
        EXPECT_TRUE(tasks().fileContentVersion(f.filePk, srcNode, tenantId, f.taskId, f.fileId, &k, nullptr, nullptr,
                                               nullptr, &e))
            << e.toStdString();
        if (err)
            *err = e;
        return k;
    }
};

TEST_F(ContentVersionTest, EncryptedFileKeyMatchesTheDocumentWrittenByHand)
{
    const StoredTestFile f = addEncryptedFile(testBytes(10000, 1));
    const QString rel = value(QStringLiteral("SELECT cipher_rel_path FROM task_file_crypto WHERE file_pk=?"), {f.filePk})
                            .toString();
    // The path must contain a slash for the comparison to show that the key's JSON writes it
    // plainly and not as an escaped "\/".
    ASSERT_TRUE(rel.contains(QLatin1Char('/')));
    QString k;
    VyrnCryptoFileMeta meta;
    QString cipherRel;
    qint64 size = 0;
    QString err;
    ASSERT_TRUE(tasks().fileContentVersion(f.filePk, srcNode, tenantId, f.taskId, f.fileId, &k, &meta, &cipherRel,
                                           &size, &err))
        << err.toStdString();
    // Two sizes go into the document: 10000 is the recorded plain size, while contentPathSize is
    // the length of the encrypted file on disk.
    EXPECT_EQ(k, expectedKey(f.filePk, f.fileId, 10000, sha256Hex(f.plain), true, rel, f.meta.plainSha256,
                             f.meta.cipherSha256, f.meta.algorithm, 4096, QFile(f.storagePath).size()));
    EXPECT_EQ(k.size(), 64);
    EXPECT_EQ(meta.plainSha256, f.meta.plainSha256);
    EXPECT_EQ(cipherRel, rel);
    EXPECT_EQ(size, 10000);
}

// Without a crypto row the digests, path and algorithm are empty and the frame size is 4096. The
// stored file is the plain file itself, so both sizes are 777.
TEST_F(ContentVersionTest, PlainFileKeyUsesTheDefaultsAndTheFinalFileSize)
{
    const StoredTestFile f = addPlainFile(testBytes(777, 2));
    VyrnCryptoFileMeta meta;
    meta.provider = QStringLiteral("junk");
    QString k;
    ASSERT_TRUE(tasks().fileContentVersion(f.filePk, srcNode, tenantId, f.taskId, f.fileId, &k, &meta, nullptr,
                                           nullptr, nullptr));
    EXPECT_EQ(k, expectedKey(f.filePk, f.fileId, 777, sha256Hex(f.plain), false, QString(), QString(), QString(),
                             QString(), 4096, 777));
    EXPECT_TRUE(meta.provider.isEmpty()) << "the metadata output is reset to the default";
    QFile::remove(f.storagePath);
    // A missing stored file is no error here: its size enters the document as -1, so the key still
    // exists but differs from the one before.
    EXPECT_EQ(key(f), expectedKey(f.filePk, f.fileId, 777, sha256Hex(f.plain), false, QString(), QString(), QString(),
                                  QString(), 4096, -1));
}

TEST_F(ContentVersionTest, UnknownFileIsFileNotFound)
{
    const StoredTestFile f = addPlainFile(testBytes(10, 3));
    // First the right row id with a foreign file id, then the right file id with a row id that is
    // off by 100. Both have to match the same row, so either mistake reads as an unknown file.
    for (const auto& [pk, id] : {std::pair<qint64, QString>{f.filePk, QStringLiteral("F999999")},
                                 std::pair<qint64, QString>{f.filePk + 100, f.fileId}}) {
        // Starts with a value, so that an empty key afterwards shows that the failed call cleared
        // it.
        QString k = QStringLiteral("x");
        QString err;
        EXPECT_FALSE(tasks().fileContentVersion(pk, srcNode, tenantId, f.taskId, id, &k, nullptr, nullptr, nullptr,
                                                &err));
        EXPECT_EQ(err, QStringLiteral("file_not_found"));
        EXPECT_TRUE(k.isEmpty());
    }
}

// One change and whether the key should follow it. The name becomes part of the test's name, so it
// must be unique and made of letters, digits or underscores.
struct KeyChange {
    const char* name;
    bool changes;
    std::function<void(DownloadTest&, const StoredTestFile&)> mutate;
};

class KeyChanges : public ContentVersionTest, public ::testing::WithParamInterface<KeyChange> {};

// An encrypted file is used so that every statement of the table, including those on the crypto
// row, finds a row to change.
TEST_P(KeyChanges, ChangeShowsInTheKeyExactlyWhenCovered)
{
    const StoredTestFile f = addEncryptedFile(testBytes(5000, 4));
    const QString before = key(f);
    GetParam().mutate(*this, f);
    const QString after = key(f);
    if (GetParam().changes)
        EXPECT_NE(after, before);
    else
        EXPECT_EQ(after, before);
}

// The text needs exactly one placeholder, which receives the file's row id. A failed assertion
// leaves only this helper; the calling test runs on.
void sql(DownloadTest& t, const char* text, const StoredTestFile& f)
{
    ASSERT_EQ(t.exec(QLatin1String(text), {f.filePk}), QString());
}

// The rows marked false matter as much as the others: a rename or a new provider status must not
// make a prepared copy stale, because neither is part of the document.
const KeyChange kKeyChanges[] = {
    {"RecordedSize", true,
     [](DownloadTest& t, const StoredTestFile& f) { sql(t, "UPDATE task_file SET size=size+1 WHERE id=?", f); }},
    {"ServerDigest", true,
     [](DownloadTest& t, const StoredTestFile& f) { sql(t, "UPDATE task_file SET sha256_server='00' WHERE id=?", f); }},
    {"ClientDigestWhileServerDigestSet", false,
     [](DownloadTest& t, const StoredTestFile& f) { sql(t, "UPDATE task_file SET sha256_client='00' WHERE id=?", f); }},
    {"ClientDigestWithoutServerDigest", true,
     [](DownloadTest& t, const StoredTestFile& f) {
         // While a server digest is set the client digest does not count, as the row above shows,
         // so the server digest is blanked before the client digest is changed.
         sql(t, "UPDATE task_file SET sha256_server='' WHERE id=?", f);
         sql(t, "UPDATE task_file SET sha256_client='00' WHERE id=?", f);
     }},
    {"CryptoPlainDigest", true,
     [](DownloadTest& t, const StoredTestFile& f) {
         sql(t, "UPDATE task_file_crypto SET plain_sha256='ab' WHERE file_pk=?", f);
     }},
    {"CryptoCipherDigest", true,
     [](DownloadTest& t, const StoredTestFile& f) {
         sql(t, "UPDATE task_file_crypto SET cipher_sha256='cd' WHERE file_pk=?", f);
     }},
    {"CryptoAlgorithm", true,
     [](DownloadTest& t, const StoredTestFile& f) {
         sql(t, "UPDATE task_file_crypto SET algorithm='other' WHERE file_pk=?", f);
     }},
    {"CryptoFrameSize", true,
     [](DownloadTest& t, const StoredTestFile& f) {
         sql(t, "UPDATE task_file_crypto SET frame_size=frame_size*2 WHERE file_pk=?", f);
     }},
    {"CryptoCipherPath", true,
     [](DownloadTest& t, const StoredTestFile& f) {
         sql(t, "UPDATE task_file_crypto SET cipher_rel_path=cipher_rel_path || '.moved' WHERE file_pk=?", f);
     }},
    {"CryptoRowRemoved", true,
     [](DownloadTest& t, const StoredTestFile& f) { sql(t, "DELETE FROM task_file_crypto WHERE file_pk=?", f); }},
    {"CryptoRowStatusOnly", false,
     [](DownloadTest& t, const StoredTestFile& f) {
         sql(t, "UPDATE task_file_crypto SET provider_status='other' WHERE file_pk=?", f);
     }},
    {"StoredFileGrows", true,
     [](DownloadTest&, const StoredTestFile& f) {
         // One more byte changes contentPathSize. The document holds the length of the stored file
         // and the recorded digests, not a hash taken from the disk.
         QFile file(f.storagePath);
         ASSERT_TRUE(file.open(QIODevice::Append));
         file.write("x");
     }},
    {"StoredFileRemoved", true, [](DownloadTest&, const StoredTestFile& f) { QFile::remove(f.storagePath); }},
    {"FileNameOnly", false,
     [](DownloadTest& t, const StoredTestFile& f) { sql(t, "UPDATE task_file SET name='other.bin' WHERE id=?", f); }},
};

INSTANTIATE_TEST_SUITE_P(ContentVersion, KeyChanges, ::testing::ValuesIn(kKeyChanges),
                         [](const ::testing::TestParamInfo<KeyChange>& info) { return std::string(info.param.name); });

// A missing row is not accepted: the check still fails, but it passes on the lookup's own error,
// file_not_found, instead of calling the version stale.
TEST_F(ContentVersionTest, VersionCheckRefusesAChangeAndPassesOnAMissingRow)
{
    const StoredTestFile f = addEncryptedFile(testBytes(3000, 5));
    const QString k = key(f);
    // The returned function keeps its arguments and reads the rows anew at each call, which is why
    // the same one can be used before and after the changes.
    auto check = tasks().contentVersionCheck(f.filePk, srcNode, tenantId, f.taskId, f.fileId, k, 3000,
                                             f.meta.plainSha256);
    QString err;
    EXPECT_TRUE(check(&err)) << err.toStdString();
    // The same digest in upper case is refused: the comparison is by exact text and expects
    // lower-case hex.
    auto wrongDigest = tasks().contentVersionCheck(f.filePk, srcNode, tenantId, f.taskId, f.fileId, k, 3000,
                                                   f.meta.plainSha256.toUpper());
    EXPECT_FALSE(wrongDigest(&err));
    EXPECT_EQ(err, QStringLiteral("prepared_artifact_version_stale"));
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET size=2999 WHERE id=?"), {f.filePk}), QString());
    EXPECT_FALSE(check(&err));
    EXPECT_EQ(err, QStringLiteral("prepared_artifact_version_stale"));
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM prepared_file_artifact")), QString());
    // With another file_id the remembered pair of row id and file id matches no row any more,
    // although the row itself still exists.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET file_id='F000777' WHERE id=?"), {f.filePk}), QString());
    EXPECT_FALSE(check(&err));
    EXPECT_EQ(err, QStringLiteral("file_not_found"));
}

} // namespace
