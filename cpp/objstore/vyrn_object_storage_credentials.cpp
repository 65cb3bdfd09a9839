
/*
 * Keeps the node key in a file, wrapped under a key derived from the machine id, and uses that
 * node key to seal and open recipients' credentials. Both layers are AES-256-GCM with a random
 * nonce, and both bind a text as associated data that has to be the same at opening. Loading tries
 * the file first; only when there is none does it make a key, wrap it and place the file, under a
 * process-wide mutex. Opened credentials are parsed and pass the same field rules as a request
 * body. A key file copied to a host with another machine id cannot be unwrapped there.
 */
#include "core/vyrn_error_kit.h"
#include "objstore/vyrn_object_storage_credentials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QMutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// AES-256 needs exactly 32 bytes; the wrapping key has this length as well, as the result of
// SHA-256.
constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
// The first bytes of a key file. Existing files begin with them, so a changed value makes those
// files unusable.
const QByteArray kBlobMagic = QByteArrayLiteral("ZULVA-OSK-V1");
// Bound into the wrapping as associated data, not stored in the file. Under a changed text,
// existing key files fail their tag check.
const QByteArray kProtectionDescription = QByteArrayLiteral("ZULVA object storage recipient key");

// Serialises the creation of a missing key file within the process; other processes are handled by linking the
// finished file into place without replacing.
QMutex g_keyFileMutex;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Accepts codes 33 to 126, which leaves out the space, control characters and all non-ASCII. An
// empty text passes, so a required field needs its own check.
bool printableAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 33 || c.unicode() > 126)
            return false;
    }
    return true;
}

// A number, a null or a missing member becomes an empty text instead of being converted, so a
// numeric accessKeyId is refused as empty.
QString stringOnly(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : QString();
}

// Writes ciphertext and tag only on success; tagFailed tells a failed tag read from the other
// failures, for the caller's error code.
bool gcmSeal(const QByteArray& key, const QByteArray& nonce, const QByteArray& plaintext, const QByteArray& aad,
             QByteArray* ciphertext, QByteArray* tag, bool* tagFailed)
{
    *tagFailed = false;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    int len = 0;
    // The order matters: the cipher first, then the nonce length, and only then key and nonce,
    // which are read with the length set before.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(nonce.constData())) != 1)
        return false;
    // A null output buffer marks the bytes as associated data: covered by the tag, but not
    // encrypted. They have to go in before the plaintext.
    if (!aad.isEmpty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                          int(aad.size())) != 1)
        return false;
    // GCM does not pad, so the output is as long as the input and this size is enough.
    QByteArray out(plaintext.size(), Qt::Uninitialized);
    int outLen = 0;
    if (!plaintext.isEmpty() &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                          reinterpret_cast<const unsigned char*>(plaintext.constData()), int(plaintext.size())) != 1)
        return false;
    // Produces no further bytes in GCM but completes the tag, which can be read only after this
    // call.
    int finalLen = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + outLen, &finalLen) != 1)
        return false;
    out.resize(outLen + finalLen);
    QByteArray t(kTagBytes, Qt::Uninitialized);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, t.data()) != 1) {
        *tagFailed = true;
        return false;
    }
    *ciphertext = out;
    *tag = t;
    return true;
}

// 1: opened; 0: tag mismatch; -1: other cipher failure.
int gcmOpen(const QByteArray& key, const QByteArray& nonce, const QByteArray& ciphertext, const QByteArray& aad,
            const QByteArray& tag, QByteArray* plaintext)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx)
        return -1;
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                           reinterpret_cast<const unsigned char*>(nonce.constData())) != 1)
        return -1;
    if (!aad.isEmpty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                          int(aad.size())) != 1)
        return -1;
    QByteArray out(ciphertext.size(), Qt::Uninitialized);
    int outLen = 0;
    // What this yields is not yet authenticated; it stays in the local buffer until the tag has
    // been checked.
    if (!ciphertext.isEmpty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen,
                                                   reinterpret_cast<const unsigned char*>(ciphertext.constData()),
                                                   int(ciphertext.size())) != 1) {
        secureWipe(out);
        return -1;
    }
    // A copy, because the call takes a pointer to writable data. The tag has to be set before the
    // final step, which compares it.
    QByteArray expected = tag;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(expected.size()), expected.data()) != 1) {
        secureWipe(out);
        return -1;
    }
    int finalLen = 0;
    // This is the tag check. On a mismatch the decrypted bytes are wiped and the caller's
    // plaintext stays untouched.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + outLen, &finalLen) != 1) {
        secureWipe(out);
        return 0;
    }
    out.resize(outLen + finalLen);
    *plaintext = out;
    return 1;
}

// The machine id of this host: /etc/machine-id, else the D-Bus copy; read once per process (it does not change
// while the system runs). Empty when neither is readable.
QByteArray readMachineId()
{
    // The second path is also tried when the first file is empty. Trimming drops the line end,
    // which would otherwise change the derived key.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray id = file.readAll().trimmed();
        if (!id.isEmpty())
            return id;
    }
    return QByteArray();
}

QByteArray machineId()
{
    // C++ initialises a local static once, even with several threads calling. An empty result is
    // kept too, so an id that appears later is seen only after a restart.
    static const QByteArray id = readMachineId();
    return id;
}

QByteArray wrappingKey(const QByteArray& machine)
{
    // HMAC-SHA-256 with the machine id as key and the fixed label as message. A change to either
    // yields another wrapping key, and existing key files no longer open.
    return QMessageAuthenticationCode::hash(QByteArrayLiteral("zulva-object-storage-key-wrap-v1"), machine,
                                            QCryptographicHash::Sha256);
}

bool randomBytes(int n, QByteArray* out)
{
    QByteArray bytes(n, Qt::Uninitialized);
    // Only 1 means success; on any other answer out is left as it was, so unfilled bytes never
    // serve as key or nonce.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1)
        return false;
    *out = bytes;
    return true;
}

// Reads the whole key file. 1: read; 0: there is no file (or no directory for it yet); -1: it cannot be read.
int readKeyBlob(const QString& path, QByteArray* blob)
{
    // O_CLOEXEC keeps child processes from inheriting the open key file.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    // Only a missing file or directory may lead to a new key. Other errors, such as a denied
    // permission, have to stay apart from that, since a key may well exist.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    QByteArray bytes;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Interrupted by a signal before any byte was read: try again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    ::close(fd);
    *blob = bytes;
    return 1;
}

bool unwrapKeyBlob(const QByteArray& blob, SecureBytes* key, QString* err)
{
    SecureBytes bytes;
    int errorNumber = 0;
    // The number in the code gives the cause: 2 for no machine id, 22 for a malformed file or a
    // cipher failure, 74 for a failed tag check.
    if (!unprotectObjectStorageKey(blob, &bytes, &errorNumber))
        return fail(err, QStringLiteral("object_storage_key_dpapi_unprotect_failed:%1").arg(errorNumber));
    // A file can pass its tag check and still hold a key of another length, which AES-256 cannot
    // use.
    if (bytes.size() != kKeyBytes)
        return fail(err, QStringLiteral("object_storage_key_size_invalid"));
    *key = std::move(bytes);
    return true;
}

// The key of an existing file. 1: *key set; 0: no file; -1: err set.
int existingKey(const QString& path, SecureBytes* key, QString* err)
{
    QByteArray blob;
    const int read = readKeyBlob(path, &blob);
    if (read < 0) {
        fail(err, QStringLiteral("object_storage_key_read_failed"));
        qWarning("object storage credential key file unreadable path=%s", qPrintable(path));
        return -1;
    }
    // No error is set here: a missing file is an ordinary answer that leads the loader to create
    // one.
    if (read == 0)
        return 0;
    if (!unwrapKeyBlob(blob, key, err)) {
        // Kept as it is: an operator restores the right file; a new key would orphan every sealed credential.
        qWarning("object storage credential key file unusable path=%s err=%s", qPrintable(path),
                 err ? qPrintable(*err) : "");
        return -1;
    }
    return 1;
}

bool writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    // One call may write only part. If the first takes 50 of 72 bytes, the next starts at offset
    // 50 with the remaining 22.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as a failure too; otherwise the loop might never end.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Writes the blob to a private temporary file beside the target and links it into place. Answers 1 when this call
// placed the file, 0 when another writer placed one first, -1 on failure.
int placeKeyFile(const QString& path, const QByteArray& blob)
{
    const QByteArray target = QFile::encodeName(path);
    // In the same directory as the target, because a hard link cannot cross file systems.
    QByteArray temp = target + ".tmp-XXXXXX";
    // Replaces the X characters inside temp itself, so temp then names the file that was created,
    // for the link and the removal below.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return -1;
    // Mode, content and flush to disk all come before the link, so the file appears under its real
    // name only when complete.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, blob) && ::fsync(fd) == 0;
    // The close stands on the left so that it runs even after an earlier failure; a failed close
    // counts as a failed write.
    ok = (::close(fd) == 0) && ok;
    int placed = -1;
    if (ok) {
        // Unlike a rename, link fails with EEXIST instead of replacing an existing file, so the
        // first writer's key stays. The temporary name is removed afterwards in each case; a
        // linked file lives on under its real name.
        if (::link(temp.constData(), target.constData()) == 0)
            placed = 1;
        else if (errno == EEXIST)
            placed = 0;
    }
    ::unlink(temp.constData());
    if (placed == 1) {
        // Flushing the directory makes the new entry itself survive a crash. A failure here is
        // ignored, as the file is already in place.
        const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
        const int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return placed;
}

}  // namespace

bool parseObjectStorageCredentials(const QJsonObject& body, QJsonObject* credentials, QString* err)
{
    const QJsonValue nested = body.value(QStringLiteral("credentials"));
    // The nested object is used only when it has members. With an empty "credentials" object, the
    // three fields are read from the body itself.
    const QJsonObject source = nested.isObject() && !nested.toObject().isEmpty() ? nested.toObject() : body;
    const QString accessKeyId = stringOnly(source, QStringLiteral("accessKeyId"));
    const QString secretAccessKey = stringOnly(source, QStringLiteral("secretAccessKey"));
    const QString sessionToken = stringOnly(source, QStringLiteral("sessionToken"));
    // In the S3 signature header the key id is followed by a slash and a comma separates the
    // parts, so an id containing either would make the header ambiguous. 256 characters pass, 257
    // do not.
    const bool accessOk = !accessKeyId.isEmpty() && accessKeyId.size() <= 256 && printableAscii(accessKeyId) &&
                          !accessKeyId.contains(QLatin1Char(',')) && !accessKeyId.contains(QLatin1Char('/'));
    // The secret is limited only in length; the key id and the session token must be printable
    // ASCII as well.
    const bool secretOk = !secretAccessKey.isEmpty() && secretAccessKey.size() <= 2048;
    // The token is optional: an absent one is read as empty and passes both tests.
    const bool tokenOk = sessionToken.size() <= 8192 && printableAscii(sessionToken);
    if (!accessOk || !secretOk || !tokenOk)
        return fail(err, QStringLiteral("object_storage_credentials_invalid"));
    if (credentials) {
        // Only these three members are handed on; others in the source are dropped. The session
        // token is present even when empty.
        QJsonObject out;
        out.insert(QStringLiteral("accessKeyId"), accessKeyId);
        out.insert(QStringLiteral("secretAccessKey"), secretAccessKey);
        out.insert(QStringLiteral("sessionToken"), sessionToken);
        *credentials = out;
    }
    return true;
}

SecureBytes objectStorageCredentialPlaintext(const QJsonObject& credentials)
{
    // Built by hand: QJsonObject orders its keys alphabetically, and the plaintext has a fixed key order.
    const auto quoted = [](const QString& text) {
        // A one-element array borrows Qt's JSON escaping: a"b becomes ["a\"b"], and cutting the
        // first and last character leaves the quoted string "a\"b". The cut makes a copy, so the
        // array form can be wiped.
        QByteArray json = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        QByteArray inner = json.mid(1, json.size() - 2);
        secureWipe(json);
        return inner;
    };
    QByteArray access = quoted(credentials.value(QStringLiteral("accessKeyId")).toString());
    QByteArray secret = quoted(credentials.value(QStringLiteral("secretAccessKey")).toString());
    QByteArray token = quoted(credentials.value(QStringLiteral("sessionToken")).toString());
    QByteArray text;
    // The fixed parts come to 51 bytes, so 64 spare ones are enough. Without the reservation, a
    // growing buffer would leave pieces of the secret in freed memory.
    text.reserve(access.size() + secret.size() + token.size() + 64);
    text.append("{\"accessKeyId\":").append(access);
    text.append(",\"secretAccessKey\":").append(secret);
    text.append(",\"sessionToken\":").append(token).append('}');
    secureWipe(access);
    secureWipe(secret);
    secureWipe(token);
    // Moved, not copied, so that no second buffer with the plaintext remains here.
    return SecureBytes(std::move(text));
}

QString objectStorageCredentialAad(qint64 tenantId, const QString& nodeId, const QString& recipientId, int keyVersion)
{
    // Tenant 7, node "n1", recipient "r1" and version 2 give
    // "zulva-object-storage-credential-v1|7|n1|r1|2". The four values are filled in at one go, so
    // a "%2" inside an id is not expanded. Sealed rows depend on this exact form.
    return QStringLiteral("zulva-object-storage-credential-v1|%1|%2|%3|%4")
        .arg(QString::number(tenantId), nodeId, recipientId, QString::number(keyVersion));
}

bool protectObjectStorageKeyForMachine(const QByteArray& bytes, const QByteArray& machine, QByteArray* blob,
                                       int* errorNumber)
{
    // Without a machine id there is nothing to derive the wrapping key from: number 2. A failure
    // of the random source or the cipher gives 5.
    if (machine.isEmpty()) {
        if (errorNumber)
            *errorNumber = 2;
        return false;
    }
    QByteArray wrap = wrappingKey(machine);
    QByteArray nonce, ciphertext, tag;
    bool tagFailed = false;
    const bool ok = randomBytes(kNonceBytes, &nonce) &&
                    gcmSeal(wrap, nonce, bytes, kProtectionDescription, &ciphertext, &tag, &tagFailed);
    secureWipe(wrap);
    if (!ok) {
        if (errorNumber)
            *errorNumber = 5;
        return false;
    }
    // The layout that unprotectObjectStorageKey cuts apart by offset: 12 bytes of magic, 12 of
    // nonce, 16 of tag, then the ciphertext. A 32-byte key makes a file of 72 bytes.
    if (blob)
        *blob = kBlobMagic + nonce + tag + ciphertext;
    return true;
}

bool protectObjectStorageKey(const QByteArray& bytes, QByteArray* blob, int* errorNumber)
{
    return protectObjectStorageKeyForMachine(bytes, machineId(), blob, errorNumber);
}

bool unprotectObjectStorageKey(const QByteArray& blob, SecureBytes* bytes, int* errorNumber)
{
    const auto refuse = [errorNumber](int number) {
        if (errorNumber)
            *errorNumber = number;
        return false;
    };
    // 12 + 12 + 16 = 40. A blob of 40 bytes or fewer has no ciphertext and is refused as
    // malformed.
    const qsizetype header = kBlobMagic.size() + kNonceBytes + kTagBytes;
    if (blob.size() <= header || !blob.startsWith(kBlobMagic))
        return refuse(22);
    const QByteArray machine = machineId();
    if (machine.isEmpty())
        return refuse(2);
    const QByteArray nonce = blob.mid(kBlobMagic.size(), kNonceBytes);
    const QByteArray tag = blob.mid(kBlobMagic.size() + kNonceBytes, kTagBytes);
    const QByteArray ciphertext = blob.mid(header);
    QByteArray wrap = wrappingKey(machine);
    QByteArray plain;
    const int opened = gcmOpen(wrap, nonce, ciphertext, kProtectionDescription, tag, &plain);
    secureWipe(wrap);
    // The form is right but the tag is not: the file was changed, or wrapped on a host with
    // another machine id.
    if (opened == 0)
        return refuse(74);
    if (opened < 0)
        return refuse(22);
    // With a null target the call only checks that the blob opens, and the key is wiped.
    if (bytes)
        *bytes = SecureBytes(std::move(plain));
    else
        secureWipe(plain);
    return true;
}

SecureBytes loadObjectStorageLocalKey(const QString& path, QString* err)
{
    // The common case first: the file exists and is read without further checks.
    SecureBytes key;
    // Done without the mutex. 1 returns the key, -1 returns an empty one with err set, and only 0
    // goes on to create a file.
    int found = existingKey(path, &key, err);
    if (found != 0)
        return found > 0 ? std::move(key) : SecureBytes();

    const QString dirPath = QFileInfo(path).absolutePath();
    // Owner-only permissions are set only on a directory made here; an existing one keeps its own.
    if (!QFileInfo::exists(dirPath)) {
        if (!QDir().mkpath(dirPath))
            return fail(err, QStringLiteral("object_storage_key_directory_failed")), SecureBytes();
        QFile::setPermissions(dirPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QMutexLocker lock(&g_keyFileMutex);
    // Looked up again under the mutex: another thread may have created the file while this one
    // waited.
    found = existingKey(path, &key, err);
    if (found != 0)
        return found > 0 ? std::move(key) : SecureBytes();
    QByteArray fresh;
    if (!randomBytes(kKeyBytes, &fresh))
        return fail(err, QStringLiteral("object_storage_key_random_failed")), SecureBytes();
    SecureBytes freshKey(std::move(fresh));
    QByteArray blob;
    int errorNumber = 0;
    // The key is wrapped before anything is written, so a failure here leaves no file behind.
    if (!protectObjectStorageKey(freshKey.bytes(), &blob, &errorNumber))
        return fail(err, QStringLiteral("object_storage_key_dpapi_protect_failed:%1").arg(errorNumber)), SecureBytes();
    const int placed = placeKeyFile(path, blob);
    if (placed < 0) {
        qWarning("object storage credential key file not written path=%s", qPrintable(path));
        return fail(err, QStringLiteral("object_storage_key_write_failed")), SecureBytes();
    }
    // Returning our own key here would seal credentials that no later load of the file could open.
    if (placed == 0) {
        // Another process made the file first: its key is the node key, ours was never used.
        found = existingKey(path, &key, err);
        return found > 0 ? std::move(key) : SecureBytes();
    }
    qInfo("object storage credential key file created path=%s", qPrintable(path));
    return freshKey;
}

bool encryptObjectStorageCredentials(const QByteArray& key, const QByteArray& plaintext,
                                     const QByteArray& associatedData, QByteArray* nonce, QByteArray* ciphertext,
                                     QByteArray* tag, QString* err)
{
    if (key.size() != kKeyBytes)
        return fail(err, QStringLiteral("object_storage_credential_encrypt_invalid"));
    QByteArray n;
    // Made here for each sealing and handed back for storage, not chosen by the caller: using a
    // GCM nonce twice under one key breaks its protection.
    if (!randomBytes(kNonceBytes, &n))
        return fail(err, QStringLiteral("object_storage_credential_nonce_failed"));
    QByteArray c, t;
    bool tagFailed = false;
    if (!gcmSeal(key, n, plaintext, associatedData, &c, &t, &tagFailed))
        return fail(err, tagFailed ? QStringLiteral("object_storage_credential_tag_failed")
                                   : QStringLiteral("object_storage_credential_encrypt_failed"));
    // The outputs are filled only after the sealing has succeeded, and each may be null.
    if (nonce)
        *nonce = n;
    if (ciphertext)
        *ciphertext = c;
    if (tag)
        *tag = t;
    return true;
}

bool openObjectStorageCredentials(const QByteArray& key, const QByteArray& associatedData, const QByteArray& nonce,
                                  const QByteArray& ciphertext, const QByteArray& tag, ObjectStorageCredentials* out,
                                  QString* err)
{
    // OpenSSL also accepts shorter GCM tags, so the length is checked first; a cut-off tag would
    // otherwise be compared over fewer bytes.
    if (key.size() != kKeyBytes || nonce.size() != kNonceBytes || tag.size() != kTagBytes)
        return fail(err, QStringLiteral("object_storage_credential_cipher_invalid"));
    QByteArray plainBytes;
    const int opened = gcmOpen(key, nonce, ciphertext, associatedData, tag, &plainBytes);
    // The tag does not say what differs: the key, the associated data, the nonce or the stored
    // bytes.
    if (opened == 0)
        return fail(err, QStringLiteral("object_storage_credential_authentication_failed"));
    if (opened < 0)
        return fail(err, QStringLiteral("object_storage_credential_decrypt_failed"));
    SecureBytes plain(std::move(plainBytes));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(plain.bytes(), &parseError);
    QJsonObject credentials;
    // Wrapped in "credentials" so the parser reads its nested form. A stored {} falls back to the
    // wrapper, finds no accessKeyId there and is refused. The parser gets no err, so all payload
    // faults share the one code below.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject() ||
        !parseObjectStorageCredentials(QJsonObject{{QStringLiteral("credentials"), doc.object()}}, &credentials,
                                       nullptr))
        return fail(err, QStringLiteral("object_storage_credential_payload_invalid"));
    // With a null out the call only checks that the credentials open and are well formed.
    if (out) {
        out->accessKeyId = SecureBytes(credentials.value(QStringLiteral("accessKeyId")).toString().toUtf8());
        out->secretAccessKey = SecureBytes(credentials.value(QStringLiteral("secretAccessKey")).toString().toUtf8());
        out->sessionToken = SecureBytes(credentials.value(QStringLiteral("sessionToken")).toString().toUtf8());
    }
    return true;
}
