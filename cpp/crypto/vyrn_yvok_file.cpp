#include "crypto/vyrn_yvok_file.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_file_modes.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_util.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr int kContentKeySize = 48;
constexpr int kIvSize = 16;
constexpr int kMacSize = 32;
constexpr qint64 kDigestBlock = 1048576;
constexpr int kFramesPerThreadBatch = 16;
constexpr int kDefaultMaxWriterThreads = 4;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const EVP_MD* sha256()
{
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

MdCtx newSha256()
{
    MdCtx ctx(EVP_MD_CTX_new());
    if (ctx && (!sha256() || EVP_DigestInit_ex2(ctx.get(), sha256(), nullptr) != 1))
        ctx.reset();
    return ctx;
}

QString finishHex(EVP_MD_CTX* ctx)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1 || len != 32)
        return QString();
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(len)).toHex());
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

// Removes the temporary file unless the writer got as far as renaming it into place.
class TempFileGuard {
public:
    explicit TempFileGuard(QFile* file) : file_(file) {}
    ~TempFileGuard()
    {
        if (armed_) {
            file_->close();
            QFile::remove(file_->fileName());
        }
    }
    void release() { armed_ = false; }

private:
    QFile* file_;
    bool armed_ = true;
};

// Fills buf with up to n bytes, looping on short reads so that only the last frame is short.
// Returns the byte count, or -1 on a read error.
qint64 readUpTo(QIODevice* in, char* buf, qint64 n)
{
    qint64 got = 0;
    while (got < n) {
        const qint64 r = in->read(buf + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

// One frame on its way through the writer: the plain bytes read, then the sealed frame bytes
// (header, IV, MAC, cipher) or the error of the step that failed.
struct FrameJob {
    QByteArray plain;
    qint64 length = 0;
    quint32 index = 0;
    QByteArray frame;
    QString err;
    bool ok = false;
};

// Scratch buffers of one sealing thread, reused from frame to frame.
struct SealScratch {
    QByteArray iv;
    QByteArray cipher;
    QByteArray mac;
    QByteArray macInput;
};

void sealFrame(VyrnBulkCryptoProvider* bulk, const QByteArray& encKey, const QByteArray& macKey, FrameJob* job,
               SealScratch* s)
{
    job->ok = false;
    const QByteArray piece = QByteArray::fromRawData(job->plain.constData(), job->length);
    if (!bulk->random(kIvSize, &s->iv, &job->err) || !bulk->sm4CbcEncrypt(piece, encKey, s->iv, &s->cipher, &job->err))
        return;
    const QByteArray header =
        beUint32Bytes(job->index) + beUint32Bytes(quint32(job->length)) + beUint32Bytes(quint32(s->cipher.size()));
    s->macInput.clear();
    s->macInput.append(yvokMagic()).append(header).append(s->iv).append(s->cipher);
    if (!bulk->sm3Hmac(s->macInput, macKey, &s->mac, &job->err))
        return;
    job->frame.clear();
    job->frame.append(header).append(s->iv).append(s->mac).append(s->cipher);
    job->ok = true;
}

std::atomic<int> g_writerThreads{0};  // 0: not set, use the default

// The helper threads of all the writes in flight: the width is the process's, not each write's, so that eight
// files encrypted at once beside clamd seal on their own eight threads and a few helpers between them, not on
// eight times the width.
std::atomic<int> g_helpersInUse{0};

// Takes up to `wanted` helpers of the shared width; how many it got.
int takeHelpers(int wanted)
{
    const int limit = yvokWriterThreads() - 1;
    int inUse = g_helpersInUse.load();
    for (;;) {
        const int granted = qBound(0, limit - inUse, wanted);
        if (granted == 0 || g_helpersInUse.compare_exchange_weak(inUse, inUse + granted))
            return granted;
    }
}

// Seals batches of frames on several threads. Frames are independent (each has its own IV and
// MAC), so only the order of writing matters, and the caller writes them in index order. Every
// thread works through its own provider: a provider is never shared between threads.
class SealPool {
public:
    // The calling thread and as many helpers of the shared width as are free, up to maxWidth - 1.
    SealPool(VyrnBulkCryptoProvider* bulk, int maxWidth, const QByteArray& encKey, const QByteArray& macKey)
        : encKey_(encKey)
        , macKey_(macKey)
        , helpers_(takeHelpers(maxWidth - 1))
    {
        providers_.push_back(bulk);
        for (int i = 0; i < helpers_; ++i) {
            auto sibling = std::make_unique<VyrnBulkCryptoProvider>();
            QString ignored;
            if (!sibling->loadLike(*bulk, &ignored))
                break;  // fewer threads, same result
            providers_.push_back(sibling.get());
            owned_.push_back(std::move(sibling));
        }
        for (int w = 1; w < width(); ++w) {
            try {
                threads_.emplace_back([this, w] { workerLoop(w); });
            } catch (const std::system_error&) {
                // No more threads to be had: seal with the ones that started.
                providers_.resize(threads_.size() + 1);
                owned_.resize(threads_.size());
                break;
            }
        }
    }

    ~SealPool()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_)
            t.join();
        g_helpersInUse -= helpers_;
    }

    int width() const { return int(providers_.size()); }

    // Seals jobs[0..count); the calling thread takes its share too.
    void run(FrameJob* jobs, int count)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_ = jobs;
            count_ = count;
            busy_ = width() - 1;
            ++generation_;
        }
        wake_.notify_all();
        sealShare(0, &scratch0_);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
    }

private:
    void sealShare(int w, SealScratch* scratch)
    {
        for (int i = w; i < count_; i += width())
            sealFrame(providers_[size_t(w)], encKey_, macKey_, &jobs_[i], scratch);
    }

    void workerLoop(int w)
    {
        SealScratch scratch;
        quint64 seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
                if (stop_)
                    return;
                seen = generation_;
            }
            sealShare(w, &scratch);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                --busy_;
            }
            done_.notify_one();
        }
    }

    const QByteArray& encKey_;
    const QByteArray& macKey_;
    std::vector<VyrnBulkCryptoProvider*> providers_;
    std::vector<std::unique_ptr<VyrnBulkCryptoProvider>> owned_;
    std::vector<std::thread> threads_;
    SealScratch scratch0_;
    const int helpers_;  // taken from the shared width, given back when the pool goes
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    quint64 generation_ = 0;
    int busy_ = 0;
    bool stop_ = false;
    FrameJob* jobs_ = nullptr;
    int count_ = 0;
};

}  // namespace

void setYvokWriterThreads(int threads)
{
    g_writerThreads.store(qMax(0, threads));
}

int yvokWriterHelpersInUse()
{
    return g_helpersInUse.load();
}

int yvokWriterThreads()
{
    const int set = g_writerThreads.load();
    if (set > 0)
        return set;
    const int cores = int(std::thread::hardware_concurrency());
    return qBound(1, cores, kDefaultMaxWriterThreads);
}

const QByteArray& yvokMagic()
{
    static const QByteArray magic("ZULVAYVOK1\n", 11);
    return magic;
}

QString fileSha256Hex(const QString& path, QString* err)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        setErr(err, QStringLiteral("crypto_sha256_open_failed:%1").arg(path));
        return QString();
    }
    MdCtx ctx = newSha256();
    if (!ctx) {
        setErr(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(path));
        return QString();
    }
    QByteArray block(kDigestBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 r = file.read(block.data(), kDigestBlock);
        if (r < 0) {
            setErr(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(path));
            return QString();
        }
        if (r == 0)
            break;
        EVP_DigestUpdate(ctx.get(), block.constData(), size_t(r));
    }
    const QString hex = finishHex(ctx.get());
    if (hex.isEmpty())
        setErr(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(path));
    return hex;
}

bool publishStagedFramedFile(const QString& stagedPath, const QString& cipherPath, QString* err)
{
    // rename(2) replaces an existing file atomically: readers see the old file or the new one.
    if (::rename(QFile::encodeName(stagedPath).constData(), QFile::encodeName(cipherPath).constData()) != 0) {
        setErr(err, QStringLiteral("crypto_cipher_rename_failed:%1").arg(cipherPath));
        return false;
    }
    if (!fsyncDirectoryOf(cipherPath)) {
        setErr(err, QStringLiteral("crypto_cipher_dir_sync_failed:%1").arg(cipherPath));
        return false;
    }
    return true;
}

namespace {

void noteWriteErrno(const VyrnFramedWriteControl& control, int error)
{
    if (control.writeErrno)
        *control.writeErrno = error;
}

// The folder of the output with its missing parents. A volume that is full refuses the new folder's block
// (ENOSPC) as it would refuse the file's: the errno of the mkdir that failed is noted, so that the caller waits for
// room instead of failing the file. (QDir::mkpath keeps no errno.)
bool makeCipherDirectory(const QString& cipherPath, const VyrnFramedWriteControl& control, QString* err)
{
    const QString dir = QFileInfo(cipherPath).absolutePath();
    const QByteArray native = QFile::encodeName(dir);
    for (qsizetype at = 1; at <= native.size(); ++at) {
        if (at < native.size() && native.at(at) != '/')
            continue;
        const QByteArray level = native.left(at);
        if (::mkdir(level.constData(), 0777) == 0 || errno == EEXIST) {
            struct stat st {};
            if (::stat(level.constData(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            errno = ENOTDIR;
        }
        noteWriteErrno(control, errno);
        setErr(err, QStringLiteral("crypto_cipher_dir_failed:%1").arg(dir));
        return false;
    }
    return true;
}

// The encryption's own temporary file beside the target, under a fresh random name, opened as a new file. Two
// encryptions of one target may overlap (a retried finalize beside one still running): each writes its own
// temporary file, never opened by another, and the last rename wins with a whole file.
bool openCipherTemporary(const QString& cipherPath, const VyrnFramedWriteControl& control, QFile* tmp,
                         QString* tmpPath, QString* err)
{
    for (int attempt = 0; attempt < 8 && !tmp->isOpen(); ++attempt) {
        *tmpPath = QStringLiteral("%1.%2.tmp").arg(cipherPath).arg(QRandomGenerator::system()->generate64(), 16, 16,
                                                                   QLatin1Char('0'));
        tmp->setFileName(*tmpPath);
        if (!tmp->open(QIODevice::WriteOnly | QIODevice::NewOnly, kContentFilePermissions) &&
            !QFileInfo::exists(*tmpPath))
            break;
    }
    if (tmp->isOpen())
        return true;
    noteWriteErrno(control, errno);
    setErr(err, QStringLiteral("crypto_cipher_tmp_open_failed:%1").arg(*tmpPath));
    return false;
}

// The next batch of plain frames, each counted into the plain digest and numbered; how many (0 at the end), or -1
// on a read failure. A short frame is the last one: the plain file is at its end.
int readFrameBatch(QFile* plain, const QString& plainPath, int frameSize, EVP_MD_CTX* plainDigest,
                   std::vector<FrameJob>* jobs, quint32* index, bool* atEnd, QString* err)
{
    int count = 0;
    while (count < int(jobs->size())) {
        FrameJob& job = (*jobs)[size_t(count)];
        job.plain.resize(frameSize);
        const qint64 n = readUpTo(plain, job.plain.data(), frameSize);
        if (n < 0) {
            setErr(err, QStringLiteral("crypto_plain_read_failed:%1").arg(plainPath));
            return -1;
        }
        if (n == 0) {
            *atEnd = true;
            break;
        }
        EVP_DigestUpdate(plainDigest, job.plain.constData(), size_t(n));
        job.length = n;
        job.index = (*index)++;
        ++count;
        if (n < frameSize) {
            *atEnd = true;
            break;
        }
    }
    return count;
}

// The sealed frames of the batch written in order, each counted into the cipher digest.
bool writeSealedBatch(QFile* tmp, const std::vector<FrameJob>& jobs, int count, EVP_MD_CTX* cipherDigest,
                      const VyrnFramedWriteControl& control, QString* err)
{
    for (int i = 0; i < count; ++i) {
        const FrameJob& job = jobs[size_t(i)];
        if (!job.ok) {
            if (err)
                *err = job.err;
            return false;
        }
        if (tmp->write(job.frame) != job.frame.size()) {
            noteWriteErrno(control, errno);
            setErr(err, QStringLiteral("crypto_cipher_write_failed"));
            return false;
        }
        EVP_DigestUpdate(cipherDigest, job.frame.constData(), size_t(job.frame.size()));
    }
    return true;
}

// Durable before it becomes visible: a crash must never leave a short file under the final name.
bool syncCipherTemporary(QFile* tmp, const QString& tmpPath, const VyrnFramedWriteControl& control, QString* err)
{
    if (!tmp->flush() || ::fsync(tmp->handle()) != 0) {
        noteWriteErrno(control, errno);
        setErr(err, QStringLiteral("crypto_cipher_close_failed:%1").arg(tmpPath));
        return false;
    }
    tmp->close();
    if (tmp->error() != QFileDevice::NoError) {
        setErr(err, QStringLiteral("crypto_cipher_close_failed:%1").arg(tmpPath));
        return false;
    }
    return true;
}

}  // namespace

bool encryptFramedFile(VyrnBulkCryptoProvider* bulk, const SecureBytes& contentKey, const QString& plainPath,
                       const QString& cipherPath, int frameSize, QString* plainSha256, QString* cipherSha256,
                       QString* err, const VyrnFramedWriteControl& control)
{
    if (!bulk || contentKey.size() != kContentKeySize || frameSize < 1 || frameSize > kYvokMaxFrameSize) {
        setErr(err, QStringLiteral("crypto_bad_content_key_encrypt_request"));
        return false;
    }
    QFile plain(plainPath);
    if (!plain.open(QIODevice::ReadOnly)) {
        setErr(err, QStringLiteral("crypto_plain_open_failed:%1").arg(plainPath));
        return false;
    }
    if (!makeCipherDirectory(cipherPath, control, err))
        return false;

    // The one fixed temporary name of earlier versions is only ever a crash leftover now.
    QFile::remove(cipherPath + QStringLiteral(".tmp"));
    QFile tmp;
    QString tmpPath;
    if (!openCipherTemporary(cipherPath, control, &tmp, &tmpPath, err))
        return false;
    TempFileGuard guard(&tmp);

    // The digests are taken from the bytes as they pass through: the same values as hashing both
    // files afterwards, without reading them twice.
    MdCtx plainDigest = newSha256();
    MdCtx cipherDigest = newSha256();
    if (!plainDigest || !cipherDigest) {
        setErr(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(plainPath));
        return false;
    }

    const QByteArray& magic = yvokMagic();
    if (tmp.write(magic) != magic.size()) {
        noteWriteErrno(control, errno);
        setErr(err, QStringLiteral("crypto_cipher_write_failed"));
        return false;
    }
    EVP_DigestUpdate(cipherDigest.get(), magic.constData(), size_t(magic.size()));

    const SecureBytes encKey(contentKey.bytes().left(16));
    const SecureBytes macKey(contentKey.bytes().mid(16, 32));

    // Frames are read a batch at a time and sealed on up to yvokWriterThreads() threads; a file of
    // a single frame never starts a thread. Memory stays at one batch whatever the file size.
    const int threads = yvokWriterThreads();
    const int batch = threads > 1 ? threads * kFramesPerThreadBatch : 1;
    std::vector<FrameJob> jobs(static_cast<size_t>(batch));
    std::unique_ptr<SealPool> pool;
    SealScratch scratch;
    quint32 index = 0;
    bool atEnd = false;
    while (!atEnd) {
        if (control.cancel && control.cancel->load(std::memory_order_relaxed)) {
            setErr(err, QStringLiteral("crypto_encrypt_cancelled"));
            return false;
        }
        const int count = readFrameBatch(&plain, plainPath, frameSize, plainDigest.get(), &jobs, &index, &atEnd, err);
        if (count < 0)
            return false;
        if (count == 0)
            break;
        if (count > 1 && !pool)
            pool = std::make_unique<SealPool>(bulk, threads, encKey.bytes(), macKey.bytes());
        if (pool)
            pool->run(jobs.data(), count);
        else
            sealFrame(bulk, encKey.bytes(), macKey.bytes(), &jobs[0], &scratch);
        if (!writeSealedBatch(&tmp, jobs, count, cipherDigest.get(), control, err))
            return false;
    }
    pool.reset();
    for (FrameJob& job : jobs)
        OPENSSL_cleanse(job.plain.data(), size_t(job.plain.size()));

    if (!syncCipherTemporary(&tmp, tmpPath, control, err))
        return false;
    const QString plainHex = finishHex(plainDigest.get());
    const QString cipherHex = finishHex(cipherDigest.get());
    if (plainHex.isEmpty() || cipherHex.isEmpty()) {
        setErr(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(plainHex.isEmpty() ? plainPath : cipherPath));
        return false;
    }
    if (control.stagedPath) {
        // Synced, but under its temporary name until the caller publishes it.
        *control.stagedPath = tmpPath;
    } else {
        if (!publishStagedFramedFile(tmpPath, cipherPath, err))
            return false;
    }
    guard.release();
    if (plainSha256)
        *plainSha256 = plainHex;
    if (cipherSha256)
        *cipherSha256 = cipherHex;
    return true;
}

VyrnYvokFrameReader::VyrnYvokFrameReader(VyrnBulkCryptoProvider* bulk, const SecureBytes& contentKey, int frameSize)
    : bulk_(bulk)
    , encKey_(contentKey.size() == kContentKeySize ? contentKey.bytes().left(16) : QByteArray())
    , macKey_(contentKey.size() == kContentKeySize ? contentKey.bytes().mid(16, 32) : QByteArray())
    , frameSize_(frameSize)
{
}

bool VyrnYvokFrameReader::readMagic(QIODevice* cipher, QString* err)
{
    if (!bulk_ || !cipher || encKey_.isEmpty() || frameSize_ < 1 || frameSize_ > kYvokMaxFrameSize) {
        setErr(err, QStringLiteral("crypto_bad_decrypt_file_request"));
        return false;
    }
    cipher_ = cipher;
    expectedIndex_ = 0;
    QByteArray head;
    const QString code = QStringLiteral("crypto_magic_mismatch");
    if (!readExactly(cipher, yvokMagic().size(), &head, err, code))
        return false;
    if (head != yvokMagic()) {
        setErr(err, code);
        return false;
    }
    return true;
}

bool VyrnYvokFrameReader::atEnd() const
{
    return !cipher_ || cipher_->atEnd();
}

bool VyrnYvokFrameReader::readFrame(QByteArray* plain, QString* err)
{
    if (!cipher_ || !plain) {
        setErr(err, QStringLiteral("crypto_bad_decrypt_file_request"));
        return false;
    }
    // The whole 60-byte header in one read: index, plain length, cipher length, IV, MAC.
    if (!readExactly(cipher_, kYvokFrameHeaderSize, &header_, err, QStringLiteral("crypto_frame_header_read_failed")))
        return false;
    const quint32 index = beUint32FromBytes(header_.constData());
    const quint32 plainLength = beUint32FromBytes(header_.constData() + 4);
    const quint32 cipherLength = beUint32FromBytes(header_.constData() + 8);
    if (index != expectedIndex_ || cipherLength == 0 || plainLength > quint32(frameSize_)
        || cipherLength > quint32(frameSize_) + 16 || cipherLength % 16 != 0) {
        setErr(err, QStringLiteral("crypto_frame_header_invalid"));
        return false;
    }
    if (!readExactly(cipher_, cipherLength, &body_, err, QStringLiteral("crypto_frame_cipher_read_failed")))
        return false;

    // The MAC over magic, header fields, IV and cipher text as they lie, and the decryption into the caller's
    // buffer: no joined copy of the frame and no buffer of the provider's own per frame.
    const QByteArrayView iv(header_.constData() + 12, kIvSize);
    unsigned char mac[kMacSize];
    if (!bulk_->sm3HmacOf({QByteArrayView(yvokMagic()), QByteArrayView(header_.constData(), 12), iv,
                           QByteArrayView(body_)},
                          macKey_.bytes(), mac, err))
        return false;
    const char* stored = header_.constData() + 12 + kIvSize;
    if (CRYPTO_memcmp(mac, stored, kMacSize) != 0) {
        setErr(err, QStringLiteral("crypto_frame_hmac_mismatch:%1").arg(index));
        return false;
    }
    plain->resize(body_.size());
    qsizetype opened = 0;
    if (!bulk_->sm4CbcDecryptInto(QByteArrayView(body_), encKey_.bytes(), iv, plain->data(), plain->size(), &opened,
                                  err)) {
        plain->clear();
        return false;
    }
    if (opened != qsizetype(plainLength)) {
        OPENSSL_cleanse(plain->data(), size_t(plain->size()));
        plain->clear();
        setErr(err, QStringLiteral("crypto_frame_plain_length_mismatch:%1").arg(index));
        return false;
    }
    plain->resize(opened);
    ++expectedIndex_;
    return true;
}

bool decryptFramedStream(VyrnBulkCryptoProvider* bulk, const SecureBytes& contentKey, QIODevice* cipher,
                         QIODevice* plainOut, int frameSize, QString* err)
{
    VyrnYvokFrameReader reader(bulk, contentKey, frameSize);
    if (!plainOut) {
        setErr(err, QStringLiteral("crypto_bad_decrypt_file_request"));
        return false;
    }
    if (!reader.readMagic(cipher, err))
        return false;
    QByteArray plain;
    while (!reader.atEnd()) {
        if (!reader.readFrame(&plain, err))
            return false;
        if (plainOut->write(plain) != plain.size()) {
            setErr(err, QStringLiteral("crypto_plain_write_failed"));
            return false;
        }
    }
    return true;
}
