#include "crypto/vyrn_local_key_store.h"

#include "core/vyrn_error_kit.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_util.h"
#include "crypto/vyrn_master_key_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr int kMasterKeySize = 48;
constexpr int kContentKeySize = 48;
constexpr int kWrapIvSize = 16;
constexpr int kWrapMacSize = 32;

const QByteArray& wrapLabel()
{
    static const QByteArray label("ZULVAYVOK-WRAP-V1", 17);
    return label;
}

QByteArray pathBytes(const QString& path)
{
    return QFile::encodeName(path);
}

// Creates the missing directories of dir, each owner-only from the first moment. Directories
// that already exist are left as they are: the key may live in a directory that other components
// share (the data root), and narrowing its mode would lock them out.
bool makeOwnerOnlyDirectory(const QString& dir)
{
    QFileInfo info(dir);
    if (info.isDir())
        return true;
    if (info.exists())
        return false;
    const QString parent = info.absolutePath();
    if (parent != dir && !makeOwnerOnlyDirectory(parent))
        return false;
    const QByteArray p = pathBytes(dir);
    if (::mkdir(p.constData(), 0700) != 0)
        return errno == EEXIST && QFileInfo(dir).isDir();  // another process created it meanwhile
    // mkdir honours the umask, which can only remove bits; set the mode explicitly anyway.
    return ::chmod(p.constData(), 0700) == 0;
}

bool fsyncDirectory(const QString& dir)
{
    const int fd = ::open(pathBytes(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool writeAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t w = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        done += w;
    }
    return true;
}

// Publishes tmpPath under finalPath only if nothing is there yet. Returns 1 when published, 0 when
// another writer got there first, -1 on an error.
int publishExclusive(const QString& tmpPath, const QString& finalPath)
{
    const QByteArray from = pathBytes(tmpPath);
    const QByteArray to = pathBytes(finalPath);
    if (::link(from.constData(), to.constData()) == 0)
        return 1;
    if (errno == EEXIST)
        return 0;
    // File systems without hard links: an atomic rename that refuses to replace.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 1;
    return errno == EEXIST ? 0 : -1;
}

QByteArray sliceKey(const SecureBytes& key, int offset, int length)
{
    return QByteArray(key.bytes().constData() + offset, length);
}

QByteArray wrapMacInput(const QByteArray& wrapIv, const QByteArray& wrappedKey)
{
    QByteArray input;
    input.reserve(wrapLabel().size() + wrapIv.size() + wrappedKey.size());
    input.append(wrapLabel()).append(wrapIv).append(wrappedKey);
    return input;
}

}  // namespace

bool VyrnLocalKeyStore::loadMasterKey(const QString& masterKeyPath, SecureBytes* masterKey, QString* err)
{
    if (!bulk_ || !masterKey) {
        setErr(err, QStringLiteral("crypto_bad_key_store"));
        return false;
    }
    bool missing = false;
    if (readMasterKeyFile(masterKeyPath, masterKey, err, &missing))
        return true;
    if (missing)
        setErr(err, QStringLiteral("crypto_master_key_missing:%1").arg(masterKeyPath));
    return false;
}

bool VyrnLocalKeyStore::loadOrCreateMasterKey(const QString& masterKeyPath, SecureBytes* masterKey, QString* err)
{
    if (!bulk_ || !masterKey) {
        setErr(err, QStringLiteral("crypto_bad_key_store"));
        return false;
    }
    // A file that exists is read, never replaced: a damaged key file is an operator's problem, and
    // replacing it would orphan every content key wrapped under it. Only a path where nothing at
    // all exists (not even a dangling link) leads to a new key.
    bool missing = false;
    if (readMasterKeyFile(masterKeyPath, masterKey, err, &missing))
        return true;
    if (!missing)
        return false;

    const QString dir = QFileInfo(masterKeyPath).absolutePath();
    if (!makeOwnerOnlyDirectory(dir)) {
        setErr(err, QStringLiteral("crypto_master_key_dir_failed:%1").arg(dir));
        return false;
    }

    QByteArray encKey;
    QByteArray macKey;
    if (!bulk_->random(16, &encKey, err))
        return false;
    if (!bulk_->random(32, &macKey, err)) {
        secureWipe(encKey);
        return false;
    }
    QByteArray encB64 = encKey.toBase64();
    QByteArray macB64 = macKey.toBase64();
    QByteArray json;
    json.reserve(256);  // above the 138 bytes of the text: no reallocation leaves a copy behind
    json.append("{\"mode\":\"localSoftwareKey\",\"version\":1,\"wrapEncKey\":\"")
        .append(encB64)
        .append("\",\"wrapMacKey\":\"")
        .append(macB64)
        .append("\"}");
    secureWipe(encB64);
    secureWipe(macB64);

    // The key is written to a private temporary file (owner-only from its creation) and then
    // published with an exclusive link: two processes creating the key at the same moment end with
    // one file, and the loser reads the winner's key instead of replacing it.
    QByteArray nonce;
    QString tmpPath;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        if (!bulk_->random(8, &nonce, err)) {
            secureWipe(encKey);
            secureWipe(macKey);
            secureWipe(json);
            return false;
        }
        tmpPath = QStringLiteral("%1.%2.tmp").arg(masterKeyPath, QString::fromLatin1(nonce.toHex()));
        fd = ::open(pathBytes(tmpPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    auto fail = [&](const QString& code) {
        if (fd >= 0)
            ::close(fd);
        if (!tmpPath.isEmpty())
            ::unlink(pathBytes(tmpPath).constData());
        secureWipe(encKey);
        secureWipe(macKey);
        secureWipe(json);
        setErr(err, code.arg(masterKeyPath));
        return false;
    };
    if (fd < 0) {
        tmpPath.clear();
        return fail(QStringLiteral("crypto_master_key_create_failed:%1"));
    }
    if (::fchmod(fd, 0600) != 0)
        return fail(QStringLiteral("crypto_master_key_create_failed:%1"));
    if (!writeAll(fd, json))
        return fail(QStringLiteral("crypto_master_key_write_failed:%1"));
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        fd = -1;
        return fail(QStringLiteral("crypto_master_key_commit_failed:%1"));
    }
    fd = -1;
    const int published = publishExclusive(tmpPath, masterKeyPath);
    if (published < 0)
        return fail(QStringLiteral("crypto_master_key_commit_failed:%1"));
    ::unlink(pathBytes(tmpPath).constData());
    tmpPath.clear();
    secureWipe(json);
    // Until the directory entry is durable a crash could lose the key after content keys were
    // wrapped under it; report that instead of handing the key out.
    if (published == 1 && !fsyncDirectory(dir))
        return fail(QStringLiteral("crypto_master_key_commit_failed:%1"));
    if (published == 0) {
        // Lost the race: our key was never visible to anyone; use the one that was published.
        secureWipe(encKey);
        secureWipe(macKey);
        if (readMasterKeyFile(masterKeyPath, masterKey, err, &missing))
            return true;
        if (missing)
            setErr(err, QStringLiteral("crypto_master_key_open_failed:%1").arg(masterKeyPath));
        return false;
    }
    QByteArray key;
    key.reserve(kMasterKeySize);
    key.append(encKey).append(macKey);
    secureWipe(encKey);
    secureWipe(macKey);
    *masterKey = SecureBytes(std::move(key));
    // Every key wrapped from now on depends on this file; a new key where one was expected (a
    // lost volume, a changed path) must be impossible to miss in the log.
    qCritical("crypto master key created at %s", pathBytes(masterKeyPath).constData());
    return true;
}

bool VyrnLocalKeyStore::wrapContentKey(const SecureBytes& masterKey, const SecureBytes& contentKey,
                                       QByteArray* wrapIv, QByteArray* wrappedKey, QByteArray* wrappedKeyMac,
                                       QString* err)
{
    if (!bulk_ || masterKey.size() != kMasterKeySize || contentKey.size() != kContentKeySize || !wrapIv
        || !wrappedKey || !wrappedKeyMac) {
        setErr(err, QStringLiteral("crypto_bad_wrap_request"));
        return false;
    }
    const SecureBytes encKey(sliceKey(masterKey, 0, 16));
    const SecureBytes macKey(sliceKey(masterKey, 16, 32));
    QByteArray iv;
    QByteArray wrapped;
    QByteArray mac;
    if (!bulk_->random(kWrapIvSize, &iv, err))
        return false;
    if (!bulk_->sm4CbcEncrypt(contentKey.bytes(), encKey.bytes(), iv, &wrapped, err))
        return false;
    if (!bulk_->sm3Hmac(wrapMacInput(iv, wrapped), macKey.bytes(), &mac, err))
        return false;
    *wrapIv = iv;
    *wrappedKey = wrapped;
    *wrappedKeyMac = mac;
    return true;
}

bool VyrnLocalKeyStore::unwrapContentKey(const SecureBytes& masterKey, const QByteArray& wrapIv,
                                         const QByteArray& wrappedKey, const QByteArray& wrappedKeyMac,
                                         SecureBytes* contentKey, QString* err)
{
    if (!bulk_ || masterKey.size() != kMasterKeySize || wrapIv.size() != kWrapIvSize || wrappedKey.isEmpty()
        || wrappedKeyMac.size() != kWrapMacSize || !contentKey) {
        setErr(err, QStringLiteral("crypto_bad_unwrap_request"));
        return false;
    }
    const SecureBytes encKey(sliceKey(masterKey, 0, 16));
    const SecureBytes macKey(sliceKey(masterKey, 16, 32));
    QByteArray mac;
    if (!bulk_->sm3Hmac(wrapMacInput(wrapIv, wrappedKey), macKey.bytes(), &mac, err))
        return false;
    if (mac.size() != wrappedKeyMac.size()
        || CRYPTO_memcmp(mac.constData(), wrappedKeyMac.constData(), size_t(mac.size())) != 0) {
        setErr(err, QStringLiteral("crypto_wrapped_key_mac_mismatch"));
        return false;
    }
    QByteArray plain;
    if (!bulk_->sm4CbcDecrypt(wrappedKey, encKey.bytes(), wrapIv, &plain, err))
        return false;
    if (plain.size() != kContentKeySize) {
        secureWipe(plain);
        setErr(err, QStringLiteral("crypto_unwrapped_key_bad_length"));
        return false;
    }
    *contentKey = SecureBytes(std::move(plain));
    return true;
}
