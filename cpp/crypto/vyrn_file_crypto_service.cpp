#include "crypto/vyrn_file_crypto_service.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_modes.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_util.h"
#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_yvok_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

const QString kYvok = QStringLiteral("yvok");
const QString kXqmClient = QStringLiteral("xqm-client");
const QString kNone = QStringLiteral("none");
const QString kMode = QStringLiteral("localSoftwareKey");
const QString kAlgorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");

constexpr qint64 kReportBytes = 8388608;  // 8 MiB
constexpr qint64 kReportMs = 1000;
constexpr qint64 kWriteBehindBytes = 8388608;  // 8 MiB
constexpr qint64 kWriteBlock = 1048576;

bool isLowerHexDigest(const QString& s)
{
    if (s.size() != 64)
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

bool fsyncDirectoryOf(const QString& path)
{
    const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Which file a path names (device and inode), to tell a copy apart from one put there later.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

FileIdentity identityOf(const QString& path)
{
    FileIdentity id;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

// Removes the file at path only while it is still the one identified by before.
void removeIfStill(const QString& path, const FileIdentity& before)
{
    const FileIdentity now = identityOf(path);
    if (before.exists && now.exists && now.dev == before.dev && now.ino == before.ino)
        ::unlink(QFile::encodeName(path).constData());
}

std::atomic<VyrnCryptoProgressClock> g_progressClock{nullptr};

qint64 progressNowMs()
{
    if (const VyrnCryptoProgressClock clock = g_progressClock.load())
        return clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts the disk write of a file's completed stretches while it is still being written
// (sync_file_range, no wait), so that the fsync before the rename has little left to do. Only a
// hint: a failure here changes nothing, the fsync still decides.
class WriteBehind
{
  public:
    explicit WriteBehind(int fd) : fd_(fd)
    {
    }
    qint64 started() const
    {
        return started_;
    }
    void startUpTo(qint64 end)
    {
        if (fd_ >= 0 && end > started_)
            ::sync_file_range(fd_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
        started_ = end;
    }

  private:
    int fd_;
    qint64 started_ = 0;
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reports progress to the caller's callback; a refusal becomes the error, with the callback's own
// reason or "crypto_progress_rejected", so that it is never mistaken for an integrity failure.
class ProgressReporter {
public:
    ProgressReporter(const VyrnCryptoProgressFn& fn, QString* err) : fn_(fn), err_(err) {}

    bool active() const { return bool(fn_); }

    bool report(qint64 done, qint64 total, const QString& stage)
    {
        if (!fn_)
            return true;
        QString why;
        if (fn_(done, total, stage, &why))
            return true;
        setErr(err_, why.isEmpty() ? QStringLiteral("crypto_progress_rejected") : why);
        return false;
    }

    // The cadence of one stage: after 8 MiB of new data, after a second, or at the stage's end.
    void startStage()
    {
        startMs_ = progressNowMs();
        last_ = 0;
    }
    bool due(qint64 pos, bool atEnd) const
    {
        return pos - last_ >= kReportBytes || progressNowMs() - startMs_ >= kReportMs || atEnd;
    }
    void accepted(qint64 pos)
    {
        startMs_ = progressNowMs();
        last_ = pos;
    }

private:
    const VyrnCryptoProgressFn& fn_;
    QString* err_;
    qint64 startMs_ = 0;
    qint64 last_ = 0;
};


// A file this service can decrypt and check: a known provider, mode and algorithm, a frame size in range, and a way
// to catch a file cut short. The format has no end marker: a file cut at a frame boundary decrypts cleanly, so only
// the recorded digest or a known size can catch that, and one of them is required.
bool decryptRequestValid(const VyrnCryptoFileMeta& meta, qint64 expectedPlainSize)
{
    const bool knownProvider = meta.provider == kYvok || meta.provider == kXqmClient
        || meta.provider == QLatin1String("xqmPreferred");
    const bool canDetectTruncation = isLowerHexDigest(meta.plainSha256) || expectedPlainSize >= 0;
    return meta.frameSize >= 1 && meta.frameSize <= kYvokMaxFrameSize && knownProvider && meta.mode == kMode &&
           meta.algorithm == kAlgorithm && canDetectTruncation;
}

// The decryption's own temporary file beside the target, under a fresh random name, opened as a new file.
bool openPlainTemporary(const QString& plainPath, QFile* tmp, QString* tmpPath, QString* err)
{
    for (int attempt = 0; attempt < 8 && !tmp->isOpen(); ++attempt) {
        *tmpPath = QStringLiteral("%1.%2.tmp").arg(plainPath).arg(QRandomGenerator::system()->generate64(), 16, 16,
                                                                  QLatin1Char('0'));
        tmp->setFileName(*tmpPath);
        if (!tmp->open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered, kContentFilePermissions) &&
            !QFileInfo::exists(*tmpPath))
            break;
    }
    if (tmp->isOpen())
        return true;
    setErr(err, QStringLiteral("crypto_plain_tmp_open_failed:%1").arg(*tmpPath));
    return false;
}

// The plain text on its way into the temporary file. Frames are small: their plain text goes to the file in blocks
// of about 1 MiB. The digest is taken of each block once the file's write has accepted all of it: the digest of
// exactly the bytes that will be renamed into place, in the same pass as the decryption instead of a second read of
// the whole file. What is complete is handed to the disk while the decryption goes on, so that the final sync waits
// for the last stretch only.
class PlainSink
{
  public:
    PlainSink(QFile& tmp, const QString& tmpPath, int frameSize)
        : tmp_(tmp), tmpPath_(tmpPath), writeBehind_(tmp.handle())
    {
        pending_.reserve(int(kWriteBlock) + frameSize + 16);
    }
    bool start(QString* err)
    {
        ctx_.reset(EVP_MD_CTX_new());
        if (ctx_ && EVP_DigestInit_ex2(ctx_.get(), EVP_sha256(), nullptr) == 1)
            return true;
        return fail(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(tmpPath_));
    }
    bool append(const QByteArray& plain, QString* err)
    {
        pending_.append(plain);
        return pending_.size() < kWriteBlock || flush(err);
    }
    bool flush(QString* err)
    {
        if (pending_.isEmpty())
            return true;
        if (tmp_.write(pending_) != pending_.size())
            return fail(err, QStringLiteral("crypto_plain_write_failed"));
        if (EVP_DigestUpdate(ctx_.get(), pending_.constData(), size_t(pending_.size())) != 1)
            return fail(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(tmpPath_));
        written_ += pending_.size();
        pending_.resize(0);
        if (written_ - writeBehind_.started() >= kWriteBehindBytes)
            writeBehind_.startUpTo(written_);
        return true;
    }
    qint64 written() const
    {
        return written_;
    }
    // The lower-case hex SHA-256 of every byte written; empty when the digest failed.
    QString digest()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int mdLen = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), md, &mdLen) != 1 || mdLen != 32)
            return QString();
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), 32).toHex());
    }

  private:
    QFile& tmp_;
    const QString& tmpPath_;
    WriteBehind writeBehind_;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
    QByteArray pending_;
    qint64 written_ = 0;
};

// Every frame of the cipher file decrypted into the sink, with the progress of the stage reported as it goes.
bool decryptFrames(VyrnYvokFrameReader* reader, QFile* cipher, PlainSink* sink, ProgressReporter* reporter,
                   qint64 total, QString* err)
{
    reporter->startStage();
    QByteArray plain;
    while (!reader->atEnd()) {
        if (!reader->readFrame(&plain, err) || !sink->append(plain, err))
            return false;
        if (reporter->active()) {
            const qint64 pos = cipher->pos();
            if (reporter->due(pos, cipher->atEnd())) {
                if (!reporter->report(pos, total, QStringLiteral("decrypting")))
                    return false;
                reporter->accepted(pos);
            }
        }
    }
    return sink->flush(err);
}

// The temporary file durable before it can be renamed into place, and holding exactly what was written (and the
// size the caller expects, when it knows one).
bool syncPlain(QFile* tmp, const QString& tmpPath, qint64 written, qint64 expectedPlainSize, qint64* plainSize,
               QString* err)
{
    if (!tmp->flush() || ::fsync(tmp->handle()) != 0 || tmp->error() != QFileDevice::NoError)
        return fail(err, QStringLiteral("crypto_plain_close_failed:%1").arg(tmpPath));
    *plainSize = tmp->size();
    if (*plainSize != written || (expectedPlainSize >= 0 && *plainSize != expectedPlainSize))
        return fail(err, QStringLiteral("crypto_plain_size_mismatch"));
    return true;
}

}  // namespace

void setCryptoProgressClockForTest(VyrnCryptoProgressClock clock)
{
    g_progressClock.store(clock);
}

VyrnFileCryptoService::VyrnFileCryptoService(VyrnBulkCryptoProvider* bulk, VyrnLocalKeyStore* keyStore,
                                             const CryptoConfig* settings)
    : bulk_(bulk)
    , keyStore_(keyStore)
    , settings_(settings)
{
}

void VyrnFileCryptoService::setContext(const QString& nodeId, const QString& taskId, const QString& fileId)
{
    nodeId_ = nodeId;
    taskId_ = taskId;
    fileId_ = fileId;
}

bool VyrnFileCryptoService::unwrapFileKey(const QString& masterKeyPath, const VyrnCryptoFileMeta& meta,
                                          SecureBytes* contentKey, QString* err)
{
    lastUnwrapProvider_.clear();
    lastFallbackReason_.clear();
    if (!keyStore_ || !contentKey) {
        setErr(err, QStringLiteral("crypto_bad_file_service"));
        return false;
    }
    SecureBytes masterKey;
    QString masterErr;
    if (meta.fallbackProvider != kNone && !keyStore_->loadMasterKey(masterKeyPath, &masterKey, &masterErr)) {
        // A read never mints a master key. Without one, a key-service file can still be opened
        // through the key service; anything else fails here.
        const bool keyServiceFirst = (meta.actualProvider == kXqmClient || meta.provider == kXqmClient)
            && !meta.xqmEnvelope.isEmpty() && settings_ && settings_->xqm.enabled;
        if (!keyServiceFirst || !masterErr.startsWith(QLatin1String("crypto_master_key_missing"))) {
            setErr(err, masterErr);
            return false;
        }
    }
    VyrnKeyEnvelopeService envelopes(bulk_, keyStore_, settings_);
    envelopes.setContext(nodeId_, taskId_, fileId_);
    QString e;
    if (!envelopes.unwrapContentKey(masterKey, meta, contentKey, &e)) {
        // The local envelope could not even be tried without the key: say which file is missing.
        const bool noMasterKey = !masterErr.isEmpty() && e == QLatin1String("crypto_bad_unwrap_request");
        setErr(err, noMasterKey ? masterErr : e);
        return false;
    }
    lastUnwrapProvider_ = envelopes.lastUnwrapProvider();
    lastFallbackReason_ = envelopes.lastFallbackReason();
    return true;
}

bool VyrnFileCryptoService::encryptFile(const QString& plainPath, const QString& cipherPath,
                                        const QString& masterKeyPath, int frameSize, VyrnCryptoFileMeta* out,
                                        QString* err, const VyrnFramedWriteControl& control)
{
    if (!bulk_ || !keyStore_ || frameSize < 1 || frameSize > kYvokMaxFrameSize || !out) {
        setErr(err, QStringLiteral("crypto_bad_encrypt_file_request"));
        return false;
    }
    SecureBytes masterKey;
    const bool keyServiceOnly = settings_ && settings_->provider == QLatin1String("xqmRequired");
    if (!keyServiceOnly && !keyStore_->loadOrCreateMasterKey(masterKeyPath, &masterKey, err))
        return false;

    QByteArray encKey;
    QByteArray macKey;
    if (!bulk_->random(16, &encKey, err) || !bulk_->random(32, &macKey, err)) {
        secureWipe(encKey);
        secureWipe(macKey);
        return false;
    }
    QByteArray joined;
    joined.reserve(48);
    joined.append(encKey).append(macKey);
    secureWipe(encKey);
    secureWipe(macKey);
    const SecureBytes contentKey(std::move(joined));

    VyrnCryptoFileMeta fresh;
    fresh.provider = kYvok;
    fresh.preferredProvider = kYvok;
    fresh.actualProvider = kYvok;
    fresh.fallbackProvider = kYvok;
    fresh.providerStatus = QStringLiteral("local");
    fresh.mode = kMode;
    fresh.algorithm = kAlgorithm;
    fresh.frameSize = frameSize;

    VyrnKeyEnvelopeService envelopes(bulk_, keyStore_, settings_);
    envelopes.setContext(nodeId_, taskId_, fileId_);
    if (!envelopes.wrapContentKey(masterKey, contentKey, &fresh, err))
        return false;
    if (!encryptFramedFile(bulk_, contentKey, plainPath, cipherPath, frameSize, &fresh.plainSha256,
                           &fresh.cipherSha256, err, control))
        return false;
    *out = fresh;
    return true;
}

bool VyrnFileCryptoService::encryptFileWithExistingKey(const QString& plainPath, const QString& cipherPath,
                                                       const QString& masterKeyPath, int frameSize,
                                                       VyrnCryptoFileMeta* meta, QString* err,
                                                       const VyrnFramedWriteControl& control)
{
    if (!bulk_ || !keyStore_ || frameSize < 1 || frameSize > kYvokMaxFrameSize || !meta) {
        setErr(err, QStringLiteral("crypto_bad_existing_meta_encrypt_request"));
        return false;
    }
    SecureBytes contentKey;
    if (!unwrapFileKey(masterKeyPath, *meta, &contentKey, err))
        return false;
    QString plainSha;
    QString cipherSha;
    if (!encryptFramedFile(bulk_, contentKey, plainPath, cipherPath, frameSize, &plainSha, &cipherSha, err, control))
        return false;
    meta->mode = kMode;
    meta->algorithm = kAlgorithm;
    meta->frameSize = frameSize;
    meta->plainSha256 = plainSha;
    meta->cipherSha256 = cipherSha;

    // A key-service file received from another node, now carrying this node's local envelope.
    const bool keyServiceMeta = meta->actualProvider == kXqmClient || meta->provider == kXqmClient;
    const QString providerNode = meta->providerNodeId.trimmed();
    const QString node = nodeId_.trimmed();
    if (keyServiceMeta && !providerNode.isEmpty() && !node.isEmpty() && node != providerNode
        && node == meta->localWrapNodeId.trimmed()) {
        meta->providerStatus = QStringLiteral("receiver_fallback_envelope");
        if (lastUnwrapProvider_ == kYvok && !lastFallbackReason_.isEmpty())
            meta->fallbackReason = lastFallbackReason_;
        else
            meta->fallbackReason.clear();
    }
    return true;
}

bool VyrnFileCryptoService::decryptFile(const QString& cipherPath, const QString& plainPath,
                                        const QString& masterKeyPath, const VyrnCryptoFileMeta& meta, QString* err)
{
    return decryptFileWithProgress(cipherPath, plainPath, masterKeyPath, meta, -1, VyrnCryptoProgressFn(), err);
}

bool VyrnFileCryptoService::decryptFileWithProgress(const QString& cipherPath, const QString& plainPath,
                                                    const QString& masterKeyPath, const VyrnCryptoFileMeta& meta,
                                                    qint64 expectedPlainSize, const VyrnCryptoProgressFn& progress,
                                                    QString* err)
{
    if (!bulk_ || !keyStore_ || !decryptRequestValid(meta, expectedPlainSize)) {
        setErr(err, QStringLiteral("crypto_bad_decrypt_file_request"));
        return false;
    }
    ProgressReporter reporter(progress, err);
    if (!reporter.report(0, 0, QStringLiteral("initializing")))
        return false;

    SecureBytes contentKey;
    if (!unwrapFileKey(masterKeyPath, meta, &contentKey, err))
        return false;

    QFile cipher(cipherPath);
    if (!cipher.open(QIODevice::ReadOnly)) {
        setErr(err, QStringLiteral("crypto_cipher_open_failed:%1").arg(cipherPath));
        return false;
    }
    const qint64 cipherSize = cipher.size();
    const qint64 total = expectedPlainSize >= 0 ? cipherSize + expectedPlainSize + 1 : 0;

    VyrnYvokFrameReader reader(bulk_, contentKey, meta.frameSize);
    if (!reader.readMagic(&cipher, err))
        return false;

    if (!ensureParentDirectory(plainPath, err, QStringLiteral("crypto_plain_dir_failed")))
        return false;
    // Runs for the same target may overlap (callers coordinate through claims, which can expire):
    // each writes its own temporary file, and only the copy that was at the target when this run
    // began counts as "older" and may be removed on a failed verification, never a copy another
    // run has just put in place.
    const FileIdentity older = identityOf(plainPath);
    QFile tmp;
    QString tmpPath;
    if (!openPlainTemporary(plainPath, &tmp, &tmpPath, err))
        return false;

    PlainSink sink(tmp, tmpPath, meta.frameSize);
    qint64 plainSize = 0;
    const bool written = sink.start(err) && decryptFrames(&reader, &cipher, &sink, &reporter, total, err) &&
                         syncPlain(&tmp, tmpPath, sink.written(), expectedPlainSize, &plainSize, err);
    cipher.close();
    if (!written) {
        tmp.close();
        QFile::remove(tmpPath);
        return false;
    }
    tmp.close();

    const QString digest = sink.digest();
    // The verification is reported once, at its end: the digest is complete with the last frame.
    const bool refused =
        !digest.isEmpty() && !reporter.report(cipherSize + plainSize, total, QStringLiteral("verifying"));
    if (refused || digest.isEmpty()) {
        QFile::remove(tmpPath);
        removeIfStill(plainPath, older);
        if (!refused)
            setErr(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(tmpPath));
        return false;
    }
    if (!meta.plainSha256.isEmpty() && meta.plainSha256 != digest) {
        QFile::remove(tmpPath);
        removeIfStill(plainPath, older);
        setErr(err, QStringLiteral("crypto_plain_sha256_mismatch"));
        return false;
    }

    // rename(2) replaces an older plain file atomically: readers see the old copy or the new one.
    if (::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(plainPath).constData()) != 0) {
        QFile::remove(tmpPath);
        setErr(err, QStringLiteral("crypto_plain_rename_failed:%1").arg(plainPath));
        return false;
    }
    fsyncDirectoryOf(plainPath);
    return true;
}
