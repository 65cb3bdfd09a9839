// The credential input rules, the sealing and its associated data, and the node key file.
#include "objstore/vyrn_object_storage_credentials.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// The token is left out of the object when the caller gives none, so the default builds a body
// without the key at all rather than one with an empty text. Access key and secret are QJsonValue,
// which lets a case pass a number such as 1234.
QJsonObject creds(const QJsonValue& access, const QJsonValue& secret, const QJsonValue& token = QJsonValue::Undefined)
{
    QJsonObject o{{QStringLiteral("accessKeyId"), access}, {QStringLiteral("secretAccessKey"), secret}};
    if (!token.isUndefined())
        o.insert(QStringLiteral("sessionToken"), token);
    return o;
}

TEST(CredentialInput, Rules)
{
    // Both texts have the longest accepted length, and the rejecting cases append one character:
    // 256 passes and 257 fails, 2048 passes and 2049 fails. The secret is all blanks, so its case
    // also shows that a secret may hold what the access key and the token refuse.
    const QString k256(256, QLatin1Char('K'));
    const QString s2048(2048, QLatin1Char(' '));
    const struct {
        const char* what;
        QJsonObject body;
        bool ok;
    } cases[] = {
        {"top level", creds(QStringLiteral("AKIA"), QStringLiteral("s")), true},
        {"access key 256", creds(k256, QStringLiteral("s")), true},
        {"access key 257", creds(k256 + QLatin1Char('K'), QStringLiteral("s")), false},
        {"access key with blank", creds(QStringLiteral("AK IA"), QStringLiteral("s")), false},
        {"access key with comma", creds(QStringLiteral("AK,IA"), QStringLiteral("s")), false},
        {"access key with slash", creds(QStringLiteral("AK/IA"), QStringLiteral("s")), false},
        {"access key not ASCII", creds(QStringLiteral("AKé"), QStringLiteral("s")), false},
        {"numeric access key", creds(1234, QStringLiteral("s")), false},
        {"secret 2048 of blanks", creds(QStringLiteral("AKIA"), s2048), true},
        {"secret 2049", creds(QStringLiteral("AKIA"), s2048 + QLatin1Char('x')), false},
        {"empty secret", creds(QStringLiteral("AKIA"), QString()), false},
        {"token 8192", creds(QStringLiteral("AKIA"), QStringLiteral("s"), QString(8192, QLatin1Char('t'))), true},
        {"token 8193", creds(QStringLiteral("AKIA"), QStringLiteral("s"), QString(8193, QLatin1Char('t'))), false},
        {"token with blank", creds(QStringLiteral("AKIA"), QStringLiteral("s"), QStringLiteral("t t")), false},
        {"empty credentials object falls back to top level",
         [] {
             // The top level is complete here, so ignoring the empty nested object gives a valid
             // result.
             QJsonObject b = creds(QStringLiteral("AKIA"), QStringLiteral("s"));
             b.insert(QStringLiteral("credentials"), QJsonObject());
             return b;
         }(),
         true},
        {"non-empty credentials object wins over top level",
         [] {
             // The top level would be valid by itself. The nested object has no secret, so the
             // refusal shows that the parser reads the nested object alone and does not fill its
             // gaps from outside.
             QJsonObject b = creds(QStringLiteral("AKIA"), QStringLiteral("s"));
             b.insert(QStringLiteral("credentials"), QJsonObject{{QStringLiteral("accessKeyId"), QStringLiteral("X")}});
             return b;
         }(),
         false},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so an accepted body must leave the error empty and a text from an
        // earlier case cannot leak in.
        QString err;
        QJsonObject out;
        EXPECT_EQ(parseObjectStorageCredentials(c.body, &out, &err), c.ok) << c.what;
        EXPECT_EQ(err, c.ok ? QString() : QStringLiteral("object_storage_credentials_invalid")) << c.what;
    }

    // Values are not trimmed, a missing token is the empty text, and the plaintext keeps the fixed key order.
    QJsonObject out;
    ASSERT_TRUE(parseObjectStorageCredentials(
        QJsonObject{{QStringLiteral("credentials"), creds(QStringLiteral("AKIA"), QStringLiteral(" s\"x "))}}, &out,
        nullptr));
    EXPECT_EQ(out.value(QStringLiteral("secretAccessKey")).toString(), QStringLiteral(" s\"x "));
    // The bytes are compared exactly because they are what gets sealed: the quote inside the
    // secret is escaped, its outer blanks stay, and sessionToken appears as an empty text although
    // the input had none.
    EXPECT_EQ(objectStorageCredentialPlaintext(out).bytes(),
              QByteArrayLiteral("{\"accessKeyId\":\"AKIA\",\"secretAccessKey\":\" s\\\"x \",\"sessionToken\":\"\"}"));
}

// Seals one valid record in SetUp. The tests then change one input of the opening at a time, so a
// different answer can be traced to that input.
class SealTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Sealing and opening work with 32 key bytes; the tests below show 16 refused by the first
        // and 31 by the second.
        key = QByteArray(32, '\x5a');
        QJsonObject parsed;
        ASSERT_TRUE(parseObjectStorageCredentials(
            creds(QStringLiteral("AKIA1"), QStringLiteral("secret/with+chars"), QStringLiteral("tok")), &parsed,
            nullptr));
        plaintext = objectStorageCredentialPlaintext(parsed).bytes();
        // The associated data is not stored with the ciphertext; whoever opens the record has to
        // rebuild the same text from the same four values.
        aad = objectStorageCredentialAad(7, QStringLiteral("node-a"), QStringLiteral("OSRAA"), 1).toUtf8();
        QString err;
        ASSERT_TRUE(encryptObjectStorageCredentials(key, plaintext, aad, &nonce, &ciphertext, &tag, &err))
            << err.toStdString();
    }
    // Folds the result and the error code into one text, so a test compares a single value: "ok"
    // or the code. Callers interested only in the outcome omit out, and the credentials then go to
    // a local that is dropped.
    QString open(const QByteArray& k, const QByteArray& a, const QByteArray& n, const QByteArray& c,
                 const QByteArray& t, ObjectStorageCredentials* out = nullptr)
    {
        QString err;
        ObjectStorageCredentials scratch;
        const bool ok = openObjectStorageCredentials(k, a, n, c, t, out ? out : &scratch, &err);
        return ok ? QStringLiteral("ok") : err;
    }

    QByteArray key, plaintext, aad, nonce, ciphertext, tag;
};

TEST_F(SealTest, SealedRecordOpensOnlyUnderItsOwnBinding)
{
    // Spelled out literally because the text is part of what the tag authenticates: a changed
    // prefix, separator or order would make records sealed before the change impossible to open.
    EXPECT_EQ(aad, QByteArrayLiteral("zulva-object-storage-credential-v1|7|node-a|OSRAA|1"));
    EXPECT_EQ(nonce.size(), 12);
    EXPECT_EQ(tag.size(), 16);
    // Equal lengths mean there is no padding and that the tag is kept apart from the ciphertext
    // instead of being appended to it.
    EXPECT_EQ(ciphertext.size(), plaintext.size());
    EXPECT_NE(ciphertext, plaintext);

    ObjectStorageCredentials opened;
    // The unchanged record must open first. Otherwise the failures expected below would prove
    // nothing about the input that each of them changes.
    ASSERT_EQ(open(key, aad, nonce, ciphertext, tag, &opened), QStringLiteral("ok"));
    EXPECT_EQ(opened.accessKeyId.bytes(), QByteArrayLiteral("AKIA1"));
    EXPECT_EQ(opened.secretAccessKey.bytes(), QByteArrayLiteral("secret/with+chars"));
    EXPECT_EQ(opened.sessionToken.bytes(), QByteArrayLiteral("tok"));

    const QString authFailed = QStringLiteral("object_storage_credential_authentication_failed");
    // Each entry differs from the sealed binding in exactly one of the four values, for example 8
    // instead of 7 or node-b instead of node-a. Dropping a value from the associated data would
    // let its entry open.
    const QByteArray otherBindings[] = {
        objectStorageCredentialAad(7, QStringLiteral("node-a"), QStringLiteral("OSRAB"), 1).toUtf8(),
        objectStorageCredentialAad(8, QStringLiteral("node-a"), QStringLiteral("OSRAA"), 1).toUtf8(),
        objectStorageCredentialAad(7, QStringLiteral("node-b"), QStringLiteral("OSRAA"), 1).toUtf8(),
        objectStorageCredentialAad(7, QStringLiteral("node-a"), QStringLiteral("OSRAA"), 2).toUtf8(),
    };
    for (const QByteArray& other : otherBindings)
        EXPECT_EQ(open(key, other, nonce, ciphertext, tag), authFailed) << other.constData();
    QByteArray flipped = ciphertext;
    // Flips a single bit and keeps the length, so the size checks still pass and the tag has to
    // catch the change.
    flipped[3] = char(flipped[3] ^ 0x01);
    EXPECT_EQ(open(key, aad, nonce, flipped, tag), authFailed);
    // A wrong key of the right length gives the same code as a wrong binding; the answer does not
    // tell which of the two was at fault.
    EXPECT_EQ(open(QByteArray(32, '\x5b'), aad, nonce, ciphertext, tag), authFailed);

    const QString cipherInvalid = QStringLiteral("object_storage_credential_cipher_invalid");
    // Each call shortens one input by a byte: nonce 11 of 12, tag 15 of 16, key 31 of 32. Wrong
    // sizes have their own code, separate from a failed authentication.
    EXPECT_EQ(open(key, aad, nonce.left(11), ciphertext, tag), cipherInvalid);
    EXPECT_EQ(open(key, aad, nonce, ciphertext, tag.left(15)), cipherInvalid);
    EXPECT_EQ(open(key.left(31), aad, nonce, ciphertext, tag), cipherInvalid);

    QString err;
    // Stays last in this test: the call receives the fixture's own nonce, ciphertext and tag as
    // outputs, so checks that need the sealed record belong above it.
    EXPECT_FALSE(encryptObjectStorageCredentials(key.left(16), plaintext, aad, &nonce, &ciphertext, &tag, &err));
    EXPECT_EQ(err, QStringLiteral("object_storage_credential_encrypt_invalid"));
}

// Sealing does not look at the content, so the test can seal other text under the right key and
// binding. Opening then gets past the authentication, and the refusal comes from the check of the
// decrypted payload.
TEST_F(SealTest, PlaintextThatIsNoCredentialObjectIsRefused)
{
    QByteArray n, c, t;
    QString err;
    ASSERT_TRUE(
        encryptObjectStorageCredentials(key, QByteArrayLiteral("{\"accessKeyId\":\"a b\"}"), aad, &n, &c, &t, &err));
    EXPECT_EQ(open(key, aad, n, c, t), QStringLiteral("object_storage_credential_payload_invalid"));
    // Valid JSON, but an array instead of an object; the payload before it was an object with a
    // blank in its access key and no secret.
    ASSERT_TRUE(encryptObjectStorageCredentials(key, QByteArrayLiteral("[1]"), aad, &n, &c, &t, &err));
    EXPECT_EQ(open(key, aad, n, c, t), QStringLiteral("object_storage_credential_payload_invalid"));
}

class KeyFileTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Neither node-a nor secrets exists yet, so the first load has to create the directories
        // as well as the file.
        path = dir.path() + QStringLiteral("/node-a/secrets/object-storage-recipient.key");
    }
    QTemporaryDir dir;
    QString path;
};

TEST_F(KeyFileTest, CreatedOnFirstUseWithPrivateModesAndStable)
{
    QString err;
    const SecureBytes first = loadObjectStorageLocalKey(path, &err);
    ASSERT_EQ(first.size(), 32) << err.toStdString();
    struct stat st {
    };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray blob = file.readAll();
    file.close();
    EXPECT_TRUE(blob.startsWith("ZULVA-OSK-V1"));
    // The raw key must not appear in the file; what follows the marker is a wrapped form.
    EXPECT_FALSE(blob.contains(first.bytes()));

    const SecureBytes second = loadObjectStorageLocalKey(path, &err);
    // The second load has to read the file back. A newly made key would differ and leave records
    // sealed under the first one unreadable.
    EXPECT_EQ(second.bytes(), first.bytes());
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files).size(), 1);
}

// A file that cannot be used must stay as it is. Writing a new key over it would turn a readable
// error into the loss of whatever was sealed under the old key.
TEST_F(KeyFileTest, DamagedOrForeignFileKeepsFailingAndIsNeverReplaced)
{
    QString err;
    const SecureBytes key = loadObjectStorageLocalKey(path, &err);
    ASSERT_EQ(key.size(), 32) << err.toStdString();

    // The file closes when the lambda returns, so the bytes are flushed before the next load. A
    // failed ASSERT_TRUE leaves only the lambda, not the test.
    const auto writeFile = [this](const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    const auto fileBytes = [this] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    // The same key wrapped for another machine, as a copied file would be.
    QByteArray foreign;
    int errorNumber = 0;
    ASSERT_TRUE(protectObjectStorageKeyForMachine(key.bytes(), QByteArrayLiteral("another-machine-id"), &foreign,
                                                  &errorNumber));
    // The right size after unwrapping, but not 32 bytes.
    QByteArray shortKey;
    ASSERT_TRUE(protectObjectStorageKey(QByteArray(16, 'k'), &shortKey, &errorNumber));

    // The number after the colon tells two failures apart: 74 for a well-formed blob wrapped for
    // another machine, 22 for content that is no blob, including an empty file. A blob that
    // unwraps to the wrong length has a code without a number.
    const struct {
        const char* what;
        QByteArray content;
        const char* err;
    } cases[] = {
        {"copied from another machine", foreign, "object_storage_key_dpapi_unprotect_failed:74"},
        {"not a key blob", QByteArrayLiteral("garbage"), "object_storage_key_dpapi_unprotect_failed:22"},
        {"empty file", QByteArray(), "object_storage_key_dpapi_unprotect_failed:22"},
        {"wrong key size", shortKey, "object_storage_key_size_invalid"},
    };
    for (const auto& c : cases) {
        writeFile(c.content);
        // The second attempt would succeed if the first had repaired or replaced the file. The
        // error is cleared before each one, so both have to report the code themselves.
        for (int attempt = 0; attempt < 2; ++attempt) {
            err.clear();
            EXPECT_TRUE(loadObjectStorageLocalKey(path, &err).isEmpty()) << c.what;
            EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.what;
        }
        EXPECT_EQ(fileBytes(), c.content) << c.what;
    }
}

TEST_F(KeyFileTest, ConcurrentFirstUseAgreesOnOneKey)
{
    constexpr int kThreads = 8;
    // Both vectors get their full size before the threads start, and each thread writes only its
    // own index. No element moves and no lock is needed.
    std::vector<QByteArray> keys(kThreads);
    std::vector<QString> errors(kThreads);
    std::vector<std::thread> threads;
    // The index is captured by value; by reference, a thread could read it after the loop had
    // moved on.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { keys[i] = loadObjectStorageLocalKey(path, &errors[i]).bytes(); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        // The size is checked as well, because eight empty results would also be equal to each
        // other.
        EXPECT_EQ(keys[i].size(), 32) << errors[i].toStdString();
        EXPECT_EQ(keys[i], keys[0]);
    }
    QString err;
    EXPECT_EQ(loadObjectStorageLocalKey(path, &err).bytes(), keys[0]);
    // QDir::Hidden brings dot files into the count, so a leftover temporary file with such a name
    // would show up too.
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Separate processes (as two servers on one data root) reach a missing key file at once: one file wins, and every
// process ends up with its key.
TEST_F(KeyFileTest, ConcurrentFirstUseAcrossProcessesAgreesOnOneKey)
{
    constexpr int kChildren = 4;
    // A start gate: nothing is ever written to this pipe. The children block in read until the
    // last write end is closed, and then read returns 0 in all of them.
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<int> results;
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must close its inherited write end of the gate, or its own copy would keep its
        // read from ever returning.
        if (pid == 0) {
            ::close(start[1]);
            ::close(out[0]);
            char go = 0;
            // The child leaves through _exit on each path, so no destructors run. A normal return
            // would destroy its copy of the fixture and remove the temporary directory that the
            // other processes still use.
            if (::read(start[0], &go, 1) < 0)
                ::_exit(2);
            QString err;
            const SecureBytes key = loadObjectStorageLocalKey(path, &err);
            // On failure the error text travels through the same pipe, so the parent's size check
            // fails and prints the reason.
            const QByteArray bytes = key.size() == 32 ? key.bytes() : err.toUtf8();
            const bool written = ::write(out[1], bytes.constData(), size_t(bytes.size())) == bytes.size();
            ::_exit(written ? 0 : 3);
        }
        ::close(out[1]);
        // The parent's write end is closed before the next fork, so no later child inherits it and
        // the pipe ends when its own child exits.
        results.push_back(out[0]);
        children.push_back(pid);
    }
    ::close(start[0]);
    ::close(start[1]);  // every child's read returns now
    std::vector<QByteArray> keys;
    for (int i = 0; i < kChildren; ++i) {
        QByteArray bytes;
        char buffer[256];
        ssize_t n = 0;
        // Reads until end of file, since a single read may return only part of what was written.
        while ((n = ::read(results[i], buffer, sizeof buffer)) > 0)
            bytes.append(buffer, n);
        ::close(results[i]);
        int status = 0;
        ::waitpid(children[i], &status, 0);
        // A child killed by a signal fails here as well, not only one that exits with 2 or 3.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(bytes.size(), 32) << bytes.constData();
        keys.push_back(bytes);
    }
    QString err;
    const QByteArray onFile = loadObjectStorageLocalKey(path, &err).bytes();
    for (const QByteArray& key : keys)
        EXPECT_EQ(key, onFile);
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(KeyFileTest, UnwritableDirectory)
{
    // A regular file stands where a directory is needed, so creating the path below it fails even
    // for root, whom permission bits would not stop.
    const QString blocker = dir.path() + QStringLiteral("/blocker");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    QString err;
    EXPECT_TRUE(loadObjectStorageLocalKey(blocker + QStringLiteral("/sub/key"), &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("object_storage_key_directory_failed"));
}

}  // namespace
