// Rebuilding a plain source from a real encrypted file (OpenSSL bulk provider, a master key made by the test):
// the metadata and settings checks, the encrypted-file path fallback, a damaged file, and the proven result.
#include "archive_source_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{

// Fixture for recovering a plain source from its encrypted file. Each test stores an encrypted
// file through the base fixture, asks destination() for a target path, then calls recover() and
// checks the returned path, hash and error code against what is on disk. The tests share config_
// and the database row of the file as their levers: changing either between storing and recovering
// produces the situation under test.
class ArchiveRecoveryTest : public ArchiveSourceTest
{
  protected:
    // Two calls for the same file give different paths, so a test must keep the result in a
    // variable and use that one value for both the recovery and the later disk checks.
    QString destination(const StoredArchiveFile& f) const
    {
        return QDir(config_.archive.rootDir)
            .filePath(archiveRecoveryRelativePath(QStringLiteral("node-a"), tenantKey(tenantId), f.taskId, f.fileId));
    }
    // Passes the same node name and tenant key that destination() builds the path from; the two
    // must stay in step if either changes.
    bool recover(const StoredArchiveFile& f, const QString& dest, const QString& expected, QString* path, QString* sha,
                 QString* err)
    {
        return archive().recoverArchiveSourceFromCipher(db_, f.filePk, QStringLiteral("node-a"), tenantKey(tenantId),
                                                        f.taskId, f.fileId, dest, expected, path, sha, err);
    }
};

TEST_F(ArchiveRecoveryTest, TheOriginalBytesComeBackProvenByTheirHash)
{
    const StoredArchiveFile f = addEncrypted(archiveTestBytes(70000, 21));
    const QString dest = destination(f);
    QString path, sha, err;
    ASSERT_TRUE(recover(f, dest, f.sha256, &path, &sha, &err)) << err.toStdString();
    EXPECT_EQ(path, dest);
    EXPECT_EQ(sha, f.sha256);
    EXPECT_EQ(archiveTestRead(dest), f.bytes);
    EXPECT_NE(destination(f), dest) << "every recovery gets a name of its own";
}

TEST_F(ArchiveRecoveryTest, RefusalsAndFallbacks)
{
    struct Case {
        const char* name;
        // Runs after the file is stored and before recovery. An empty function means the stored
        // state is used untouched.
        std::function<void(ArchiveRecoveryTest&, const StoredArchiveFile&)> prepare;
        QString expected;  // "file": the file's hash
        QString code;      // empty: success; "!": any failure but the not-configured one
    };
    const QList<Case> cases{
        {"no metadata row",
         [](ArchiveRecoveryTest& t, const StoredArchiveFile& f) {
             t.exec("DELETE FROM task_file_crypto WHERE file_pk=?", {f.filePk});
         },
         "file", "archive_recovery_crypto_missing"},
        {"expected hash differs from the recorded one",
         {},
         archiveTestSha256("other"),
         "archive_recovery_hash_mismatch"},
        {"recorded path gone, default path there",
         [](ArchiveRecoveryTest& t, const StoredArchiveFile& f) {
             // Only the recorded path changes; the encrypted file stays where it was stored, so
             // success shows the default path was tried.
             t.exec("UPDATE task_file_crypto SET cipher_rel_path='task/elsewhere/final.yvok' WHERE file_pk=?",
                    {f.filePk});
         },
         "file", ""},
        {"recorded path climbing out of the data root",
         [](ArchiveRecoveryTest& t, const StoredArchiveFile& f) {
             // The decoy holds plain text, so getting the original bytes back shows that its
             // content was not used.
             archiveTestWrite(t.dir_.path() + "/outside.yvok", "not an encrypted file");
             t.exec("UPDATE task_file_crypto SET cipher_rel_path='../outside.yvok' WHERE file_pk=?", {f.filePk});
         },
         "file", ""},
        {"no encrypted file at all",
         [](ArchiveRecoveryTest&, const StoredArchiveFile& f) { QFile::remove(f.cipherPath); }, "file",
         "archive_recovery_cipher_missing"},
        {"TEE provider without its library",
         [](ArchiveRecoveryTest& t, const StoredArchiveFile&) { t.config_.crypto.bulkProvider = "yvok"; }, "file",
         "archive_recovery_crypto_not_configured"},
        {"local keys without a master key path",
         [](ArchiveRecoveryTest& t, const StoredArchiveFile&) { t.config_.crypto.masterKeyPath.clear(); }, "file",
         "archive_recovery_crypto_not_configured"},
        {"key service required, no master key path: attempted",
         [](ArchiveRecoveryTest& t, const StoredArchiveFile&) {
             // The exact code is left open here; the case only requires that recovery gets past
             // the configuration check before failing.
             t.config_.crypto.provider = "xqmRequired";
             t.config_.crypto.masterKeyPath.clear();
         },
         "file", "!"},
        {"an envelope that is not an object is ignored",
         [](ArchiveRecoveryTest& t, const StoredArchiveFile& f) {
             t.exec("UPDATE task_file_crypto SET xqm_envelope_json='[1,2]' WHERE file_pk=?", {f.filePk});
         },
         "file", ""},
        {"no expected hash", {}, "", ""},
    };
    // Cases overwrite provider and key settings in the shared config_, so the starting values are
    // restored before each file is stored; otherwise one case's broken settings would reach the
    // next.
    const CryptoConfig crypto = config_.crypto;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_.crypto = crypto;
        // A fresh file per case keeps a deleted row or an altered path from affecting later cases.
        const StoredArchiveFile f = addEncrypted(archiveTestBytes(9000, 22));
        // Calling an empty std::function would throw, hence the test.
        if (c.prepare)
            c.prepare(*this, f);
        const QString dest = destination(f);
        QString path, sha, err;
        // The hash is known only once the file is stored, so the table holds the word "file" and
        // it is swapped in here. An empty expected hash goes through unchanged, and the returned
        // hash is still checked below.
        const bool ok =
            recover(f, dest, c.expected == QLatin1String("file") ? f.sha256 : c.expected, &path, &sha, &err);
        if (c.code.isEmpty()) {
            EXPECT_TRUE(ok) << err.toStdString();
            EXPECT_EQ(archiveTestRead(dest), f.bytes);
            EXPECT_EQ(sha, f.sha256);
        } else {
            EXPECT_FALSE(ok);
            if (c.code == QLatin1String("!")) {
                EXPECT_NE(err, QStringLiteral("archive_recovery_crypto_not_configured"));
            } else
                EXPECT_EQ(err, c.code);
            EXPECT_FALSE(QFileInfo::exists(dest));
        }
    }
}

TEST_F(ArchiveRecoveryTest, ADamagedEncryptedFileFailsWithTheReadersCodeAndLeavesNothing)
{
    const StoredArchiveFile f = addEncrypted(archiveTestBytes(20000, 23));
    {
        // The inner scope closes the file, which flushes the changed byte before recovery reads
        // it.
        QFile cipher(f.cipherPath);
        ASSERT_TRUE(cipher.open(QIODevice::ReadWrite));
        cipher.seek(cipher.size() / 2);
        char byte = 0;
        cipher.getChar(&byte);
        // getChar moved the position on by one, so seek back to overwrite the byte just read.
        cipher.seek(cipher.size() / 2);
        // XOR with a nonzero value always changes the byte, for example 0x00 becomes 0x5a, and the
        // file size stays the same.
        cipher.putChar(static_cast<char>(byte ^ 0x5a));
    }
    const QString dest = destination(f);
    QString path, sha, err;
    EXPECT_FALSE(recover(f, dest, f.sha256, &path, &sha, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("crypto_"))) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dest));
    // Looking at the whole target directory also catches a partial file left under another name.
    EXPECT_EQ(archiveTestFilesUnder(QFileInfo(dest).absolutePath()), QStringList());
}

}  // namespace
