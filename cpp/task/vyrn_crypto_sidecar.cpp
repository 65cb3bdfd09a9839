/*
 * Converts a file's encryption metadata to JSON and back, and keeps that JSON in a sidecar file
 * beside the cipher file. Writing goes from the metadata through cryptoFileMetaToJson to a
 * temporary file that is renamed into place; reading parses the file and passes the object to
 * cryptoFileMetaFromJson, which decides whether it is acceptable. Full and incremental JSON
 * building share setCryptoMetaMembers, so both give a member the same form. Errors come back as a
 * code in err, with errno reported separately for writes.
 */
#include "task/vyrn_crypto_sidecar.h"

#include "core/vyrn_error_kit.h"
#include "upload/vyrn_upload_hash.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kYvok = QStringLiteral("yvok");
const QString kKeyService = QStringLiteral("xqm-client");
// The parser accepts just this mode and the algorithm below, compared exactly. Changing either
// text would make it reject sidecars already on disk.
const QString kMode = QStringLiteral("localSoftwareKey");
const QString kAlgorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");

// A member as it stands when it is a string, else the fallback.
QString stringMember(const QJsonObject& object, const QString& key, const QString& fallback = QString())
{
    // A number or null counts as missing and takes the fallback, but an empty string is a string
    // and is kept as empty.
    const QJsonValue v = object.value(key);
    return v.isString() ? v.toString() : fallback;
}

bool isKnownProvider(const QString& provider)
{
    return provider == kYvok || provider == kKeyService || provider == QLatin1String("xqmPreferred");
}

} // namespace

QByteArray jsonBase64Field(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    if (!v.isString())
        return QByteArray();
    // toLatin1 turns characters outside Latin-1 into "?", which isn't in the Base64 alphabet and
    // is skipped like other stray characters. Decoding therefore never fails here; the parser's
    // length checks catch a damaged IV or MAC.
    return QByteArray::fromBase64(v.toString().toLatin1());
}

QString base64Text(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QString cutText512(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("");
    return text.size() <= 512 ? text : text.left(512);
}

QString keyIdSha256Hex(const QString& keyId)
{
    // Hashing empty input would give an ordinary-looking digest, so a missing identifier stays
    // visibly empty.
    if (keyId.isEmpty())
        return QStringLiteral("");
    return QString::fromLatin1(QCryptographicHash::hash(keyId.toUtf8(), QCryptographicHash::Sha256).toHex());
}

namespace
{

// Sets the members of `after` in o; with `before` (the metadata o already shows) only those that differ.
void setCryptoMetaMembers(QJsonObject& o, const VyrnCryptoFileMeta* before, const VyrnCryptoFileMeta& after)
{
    // The member pointer names one field in both structs, so the comparison and the assignment
    // can't drift apart. With no `before` the test short-circuits and the member is set.
    const auto text = [&](const char* key, QString VyrnCryptoFileMeta::*field) {
        if (!before || before->*field != after.*field)
            o[QLatin1String(key)] = after.*field;
    };
    // Compares the raw bytes, so an unchanged field costs no Base64 encoding.
    const auto bytes = [&](const char* key, QByteArray VyrnCryptoFileMeta::*field) {
        if (!before || before->*field != after.*field)
            o[QLatin1String(key)] = base64Text(after.*field);
    };
    // The version is the same for every record, so an update has nothing to change in it.
    if (!before)
        o[QLatin1String("version")] = 1;
    text("provider", &VyrnCryptoFileMeta::provider);
    text("preferredProvider", &VyrnCryptoFileMeta::preferredProvider);
    text("actualProvider", &VyrnCryptoFileMeta::actualProvider);
    text("fallbackProvider", &VyrnCryptoFileMeta::fallbackProvider);
    text("fallbackReason", &VyrnCryptoFileMeta::fallbackReason);
    text("providerStatus", &VyrnCryptoFileMeta::providerStatus);
    text("mode", &VyrnCryptoFileMeta::mode);
    text("algorithm", &VyrnCryptoFileMeta::algorithm);
    if (!before || before->frameSize != after.frameSize)
        o[QLatin1String("frameSize")] = after.frameSize;
    text("plainSha256", &VyrnCryptoFileMeta::plainSha256);
    text("cipherSha256", &VyrnCryptoFileMeta::cipherSha256);
    bytes("wrapIv", &VyrnCryptoFileMeta::wrapIv);
    bytes("wrappedKey", &VyrnCryptoFileMeta::wrappedKey);
    bytes("wrappedKeyMac", &VyrnCryptoFileMeta::wrappedKeyMac);
    text("localWrapNodeId", &VyrnCryptoFileMeta::localWrapNodeId);
    text("xqmKeyId", &VyrnCryptoFileMeta::xqmKeyId);
    // The envelope is compared and replaced as a whole; its inner members aren't merged.
    if (!before || before->xqmEnvelope != after.xqmEnvelope)
        o[QLatin1String("xqmEnvelope")] = after.xqmEnvelope;
    text("providerNodeId", &VyrnCryptoFileMeta::providerNodeId);
    text("providerTaskId", &VyrnCryptoFileMeta::providerTaskId);
    text("providerFileId", &VyrnCryptoFileMeta::providerFileId);
}

}  // namespace

QJsonObject cryptoFileMetaToJson(const VyrnCryptoFileMeta& meta)
{
    // Every member is always present. The values are set in a copy of an object that already holds every key:
    // setting a value costs about half of inserting a new key.
    static const char* const kKeys[] = {"version",          "provider",       "preferredProvider", "actualProvider",
                                        "fallbackProvider", "fallbackReason", "providerStatus",    "mode",
                                        "algorithm",        "frameSize",      "plainSha256",       "cipherSha256",
                                        "wrapIv",           "wrappedKey",     "wrappedKeyMac",     "localWrapNodeId",
                                        "xqmKeyId",         "xqmEnvelope",    "providerNodeId",    "providerTaskId",
                                        "providerFileId"};
    // Built once, on the first call; C++ makes the initialisation of a local static thread-safe.
    // The nulls are placeholders that setCryptoMetaMembers overwrites, so a key listed in kKeys
    // but not set there would be written out as null.
    static const QJsonObject kAllKeys = [] {
        QJsonObject o;
        for (const char* key : kKeys)
            o.insert(QLatin1String(key), QJsonValue());
        return o;
    }();
    // Implicitly shared until the first assignment, which detaches the copy and leaves kAllKeys as
    // it was.
    QJsonObject o = kAllKeys;
    setCryptoMetaMembers(o, nullptr, meta);
    return o;
}

void updateCryptoFileMetaJson(QJsonObject* json, const VyrnCryptoFileMeta& before, const VyrnCryptoFileMeta& after)
{
    // json must not be null, and it must really show `before`: a member on which `before` and
    // `after` agree is not looked at, so a stale value there would stay.
    setCryptoMetaMembers(*json, &before, after);
}

bool cryptoFileMetaFromJson(const QJsonObject& object, VyrnCryptoFileMeta* out, QString* err)
{
    const QString invalid = QStringLiteral("crypto_meta_sidecar_invalid");
    // A missing or non-numeric version reads as 0 and is refused like an unknown one.
    if (object.value(QStringLiteral("version")).toInt(0) != 1) {
        setErr(err, invalid);
        return false;
    }
    // Filled apart from *out, which is assigned only after all checks have passed.
    VyrnCryptoFileMeta m;
    m.provider = stringMember(object, QStringLiteral("provider"));
    // provider has to be read first, since it is the fallback for this member and the next.
    m.preferredProvider = stringMember(object, QStringLiteral("preferredProvider"), m.provider);
    m.actualProvider = stringMember(object, QStringLiteral("actualProvider"), m.provider);
    m.fallbackProvider = stringMember(object, QStringLiteral("fallbackProvider"), kYvok);
    m.fallbackReason = stringMember(object, QStringLiteral("fallbackReason"));
    m.providerStatus = stringMember(object, QStringLiteral("providerStatus"));
    m.mode = stringMember(object, QStringLiteral("mode"));
    m.algorithm = stringMember(object, QStringLiteral("algorithm"));
    // A missing frame size becomes 0 here and then fails the check for a positive one, so no
    // default is assumed.
    m.frameSize = object.value(QStringLiteral("frameSize")).toInt(0);
    m.plainSha256 = stringMember(object, QStringLiteral("plainSha256"));
    m.cipherSha256 = stringMember(object, QStringLiteral("cipherSha256"));
    m.wrapIv = jsonBase64Field(object, QStringLiteral("wrapIv"));
    m.wrappedKey = jsonBase64Field(object, QStringLiteral("wrappedKey"));
    m.wrappedKeyMac = jsonBase64Field(object, QStringLiteral("wrappedKeyMac"));
    m.localWrapNodeId = stringMember(object, QStringLiteral("localWrapNodeId"));
    m.xqmKeyId = stringMember(object, QStringLiteral("xqmKeyId"));
    m.xqmEnvelope = object.value(QStringLiteral("xqmEnvelope")).toObject();
    m.providerNodeId = stringMember(object, QStringLiteral("providerNodeId"));
    m.providerTaskId = stringMember(object, QStringLiteral("providerTaskId"));
    m.providerFileId = stringMember(object, QStringLiteral("providerFileId"));

    bool valid = isKnownProvider(m.provider) && m.mode == kMode && m.algorithm == kAlgorithm && m.frameSize > 0;
    // "none" means that there is no local way to open the file, so the two cases ask for opposite
    // things: here the local wrap fields must be empty, in the other case they must be filled.
    if (valid && m.fallbackProvider == QLatin1String("none")) {
        // Only the key service can open such a file, so its wrap must be whole and no local wrap may pretend
        // otherwise.
        const bool keyServiceWrap = (m.provider == kKeyService || m.actualProvider == kKeyService) &&
                                    !m.xqmKeyId.isEmpty() && !m.xqmEnvelope.isEmpty();
        valid = keyServiceWrap && m.wrapIv.isEmpty() && m.wrappedKey.isEmpty() && m.wrappedKeyMac.isEmpty() &&
                m.localWrapNodeId.isEmpty();
    } else if (valid) {
        // 16 bytes is the SM4 block size, which a CBC IV must have, and 32 bytes is the length of
        // an SM3 digest. In padded Base64 they are 24 and 44 characters. The wrapped key only has
        // to be present.
        valid = m.wrapIv.size() == 16 && !m.wrappedKey.isEmpty() && m.wrappedKeyMac.size() == 32;
    }
    // Both hashes are required in either case.
    valid = valid && isLowerSha256Hex(m.plainSha256) && isLowerSha256Hex(m.cipherSha256);
    if (!valid) {
        setErr(err, invalid);
        return false;
    }
    // With a null out the call only validates.
    if (out)
        *out = m;
    return true;
}

QString cryptoSidecarFilePath(const QString& cipherPath)
{
    return cipherPath + QStringLiteral(".meta.json");
}

bool cipherAndSidecarExist(const QString& cipherPath)
{
    // Looks at existence only; whether the sidecar's content is valid is for readCryptoMetaSidecar
    // to tell.
    return QFileInfo::exists(cipherPath) && QFileInfo::exists(cryptoSidecarFilePath(cipherPath));
}

bool writeCryptoMetaSidecar(const QString& cipherPath, const VyrnCryptoFileMeta& meta, QString* err, int* writeErrno)
{
    // The sidecar only journals what the database is about to hold, so that a run stopped in between adopts the
    // cipher file instead of encrypting again; it is not synced. One that a power cut leaves missing, empty or torn
    // fails the adoption (it must parse, name this plain content and match the cipher file's SHA-256) and the file
    // is encrypted afresh. What must reach the disk, the cipher file, is synced before its record is committed.
    const QString path = cryptoSidecarFilePath(cipherPath);
    const QByteArray text = QJsonDocument(cryptoFileMetaToJson(meta)).toJson(QJsonDocument::Compact);
    // Placed beside the target, as "a.bin.meta.json.tmp" for "a.bin", so that the rename stays
    // within one file system. O_EXCL below refuses an existing name, which is why a leftover is
    // unlinked first. The name is the same for each call on one cipher file, so such calls must
    // not overlap.
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp"));
    ::unlink(tmp.constData());  // the leftover of a run stopped while writing
    // Owner-only from its creation, so the key envelope is never readable by others.
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const auto noteErrno = [writeErrno](int error) {
        if (writeErrno)
            *writeErrno = error;
    };
    if (fd < 0) {
        // Taken before the message is built, since the calls made for that may change errno.
        noteErrno(errno);
        setErr(err, QStringLiteral("crypto_meta_sidecar_open_failed:%1").arg(path));
        return false;
    }
    qint64 done = 0;
    // write may take fewer bytes than asked: of 900 it may store 600, and the next round then
    // sends the remaining 300 from offset 600.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + done, size_t(text.size() - done));
        // Interrupted by a signal before anything was written, so the same range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for it. After the break, done stays
            // short of the size, which marks the failure below.
            noteErrno(n < 0 ? errno : EIO);
            break;
        }
        done += n;
    }
    const bool closed = ::close(fd) == 0;
    // A close error is noted only when all bytes were written; otherwise it would replace the
    // errno of the write that failed first.
    if (!closed && done == text.size())
        noteErrno(errno);
    // Checked before the rename, so an incomplete text never takes the sidecar's name.
    if (done != text.size() || !closed) {
        ::unlink(tmp.constData());
        setErr(err, QStringLiteral("crypto_meta_sidecar_write_failed:%1").arg(path));
        return false;
    }
    // rename replaces an older sidecar in one step, so a reader opens either the old or the new
    // one. If it fails, the old one is still in place.
    if (::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        // Saved before unlink, which may set errno itself.
        noteErrno(errno);
        ::unlink(tmp.constData());
        setErr(err, QStringLiteral("crypto_meta_sidecar_commit_failed:%1").arg(path));
        return false;
    }
    return true;
}

bool readCryptoMetaSidecar(const QString& cipherPath, VyrnCryptoFileMeta* out, QString* err)
{
    const QString path = cryptoSidecarFilePath(cipherPath);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setErr(err, QStringLiteral("crypto_meta_sidecar_open_failed:%1").arg(path));
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // An empty or torn file gives a parse error, while valid JSON such as "[]" is caught by the
    // object test; both end in the same code with a different detail.
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        setErr(err, QStringLiteral("crypto_meta_sidecar_json_failed:%1")
                        .arg(parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                           : QStringLiteral("not an object")));
        return false;
    }
    // Its result and its error pass through unchanged, and *out is not touched before this point.
    return cryptoFileMetaFromJson(doc.object(), out, err);
}
