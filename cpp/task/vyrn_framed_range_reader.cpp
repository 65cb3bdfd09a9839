#include "task/vyrn_framed_range_reader.h"

#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_yvok_file.h"

#include <QFile>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int kContentKeySize = 48;
constexpr int kHeaderFields = 12;  // index, plain length, cipher length
constexpr int kIvSize = 16;
constexpr int kMacSize = 32;
constexpr int kDefaultMaxThreads = 16;

std::atomic<int> g_threads{0};

int readerThreads()
{
    const int set = g_threads.load();
    if (set > 0)
        return set;
    return std::clamp(int(std::thread::hardware_concurrency()), 1, kDefaultMaxThreads);
}

quint32 beUint32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// One frame's place in a batch: where its bytes start in the batch's cipher buffer and its plain bytes in the
// batch's plain buffer.
struct FrameSlot {
    qint64 index = 0;
    qsizetype cipherAt = 0;
    qsizetype plainAt = 0;
    int plainLength = 0;
    bool ok = false;
    QString err;
};

// Everything a decrypting thread keeps from frame to frame: its own provider (never shared between threads; its
// keyed MAC and decryption states are reused while the key stays the same) and scratch buffers.
struct DecryptScratch {
    VyrnBulkCryptoProvider bulk;
    bool loaded = false;
    QString loadErr;
    QByteArray macInput;
    QByteArray body;
    QByteArray iv;
    QByteArray mac;
    QByteArray out;
};

DecryptScratch& threadScratch(const CryptoConfig& crypto)
{
    thread_local DecryptScratch scratch;
    if (!scratch.loaded && scratch.loadErr.isEmpty()) {
        QString err;
        if (scratch.bulk.load(crypto, &err))
            scratch.loaded = true;
        else
            scratch.loadErr = err.isEmpty() ? QStringLiteral("yvok_load_failed") : err;
    }
    return scratch;
}

// Verifies and decrypts one frame; its plain bytes are written only once its MAC has matched.
void openFrame(const CryptoConfig& crypto, const QByteArray& encKey, const QByteArray& macKey, int frameSize,
               const char* cipher, char* plainOut, FrameSlot* slot)
{
    slot->ok = false;
    DecryptScratch& s = threadScratch(crypto);
    if (!s.loaded) {
        slot->err = s.loadErr;
        return;
    }
    const quint32 index = beUint32(cipher);
    const quint32 plainLength = beUint32(cipher + 4);
    const quint32 cipherLength = beUint32(cipher + 8);
    if (qint64(index) != slot->index || plainLength != quint32(slot->plainLength) ||
        qint64(cipherLength) != framedCipherLength(slot->plainLength) || plainLength > quint32(frameSize)) {
        slot->err = QStringLiteral("crypto_frame_header_invalid");
        return;
    }
    const char* iv = cipher + kHeaderFields;
    const char* stored = iv + kIvSize;
    const char* body = stored + kMacSize;
    s.macInput.clear();
    s.macInput.append(yvokMagic()).append(cipher, kHeaderFields).append(iv, kIvSize).append(body, cipherLength);
    QString err;
    if (!s.bulk.sm3Hmac(s.macInput, macKey, &s.mac, &err)) {
        slot->err = err;
        return;
    }
    if (s.mac.size() != kMacSize || CRYPTO_memcmp(s.mac.constData(), stored, kMacSize) != 0) {
        slot->err = QStringLiteral("crypto_frame_hmac_mismatch:%1").arg(index);
        return;
    }
    s.body = QByteArray::fromRawData(body, cipherLength);
    s.iv = QByteArray::fromRawData(iv, kIvSize);
    if (!s.bulk.sm4CbcDecrypt(s.body, encKey, s.iv, &s.out, &err)) {
        slot->err = err;
        return;
    }
    s.body.clear();
    s.iv.clear();
    if (s.out.size() != qsizetype(plainLength)) {
        OPENSSL_cleanse(s.out.data(), size_t(s.out.size()));
        slot->err = QStringLiteral("crypto_frame_plain_length_mismatch:%1").arg(index);
        return;
    }
    std::memcpy(plainOut, s.out.constData(), plainLength);
    OPENSSL_cleanse(s.out.data(), size_t(s.out.size()));
    slot->ok = true;
}

// Work handed to the decrypt threads: `shares` calls of one function, and whether they have all run.
struct PendingWork {
    std::mutex mutex;
    std::condition_variable done;
    int left = 0;
};

// A few process-wide threads that take shares of the readers' batches. Whoever waits for a batch runs queued
// shares itself meanwhile (its own or another reader's), so a batch finishes even when every thread is busy.
class DecryptPool {
public:
    static DecryptPool& instance()
    {
        static DecryptPool* pool = new DecryptPool();  // lives until the process ends: threads never joined
        return *pool;
    }

    // Queues share(0..shares-1) and returns at once.
    std::shared_ptr<PendingWork> submit(int shares, std::function<void(int)> share)
    {
        auto pending = std::make_shared<PendingWork>();
        pending->left = shares;
        auto fn = std::make_shared<std::function<void(int)>>(std::move(share));
        ensureThreads(readerThreads() - 1);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (int i = 0; i < shares; ++i) {
                queue_.push_back([pending, fn, i] {
                    (*fn)(i);
                    std::lock_guard<std::mutex> l(pending->mutex);
                    if (--pending->left == 0)
                        pending->done.notify_all();
                });
            }
        }
        wake_.notify_all();
        return pending;
    }

    // Returns once every share of `pending` has run, running queued shares meanwhile.
    void wait(const std::shared_ptr<PendingWork>& pending)
    {
        if (!pending)
            return;
        for (;;) {
            {
                std::lock_guard<std::mutex> l(pending->mutex);
                if (pending->left == 0)
                    return;
            }
            std::function<void()> job;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!queue_.empty()) {
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
            }
            if (job) {
                job();
                continue;
            }
            std::unique_lock<std::mutex> l(pending->mutex);
            pending->done.wait(l, [&] { return pending->left == 0; });
            return;
        }
    }

private:
    void ensureThreads(int wanted)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (int(threads_.size()) < wanted) {
            try {
                threads_.emplace_back([this] { loop(); });
            } catch (const std::system_error&) {
                return;  // fewer threads: the waiting callers take the rest themselves
            }
        }
    }

    void loop()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
};

}  // namespace

qint64 framedCipherLength(qint64 plainLength)
{
    return (plainLength / 16 + 1) * 16;
}

bool framedLayoutFor(qint64 plainSize, int frameSize, VyrnFramedLayout* layout)
{
    if (!layout || plainSize < 0 || frameSize < 1 || frameSize > kYvokMaxFrameSize)
        return false;
    VyrnFramedLayout l;
    l.plainSize = plainSize;
    l.frameSize = frameSize;
    l.frameCount = (plainSize + frameSize - 1) / frameSize;
    l.fullFrameBytes = kYvokFrameHeaderSize + framedCipherLength(frameSize);
    l.cipherSize = yvokMagic().size();
    if (l.frameCount > 0) {
        const qint64 last = plainSize - (l.frameCount - 1) * frameSize;
        l.cipherSize += (l.frameCount - 1) * l.fullFrameBytes + kYvokFrameHeaderSize + framedCipherLength(last);
    }
    *layout = l;
    return true;
}

void setFramedReaderThreads(int threads)
{
    g_threads.store(std::max(0, threads));
}

// One batch of frames: its cipher bytes, the plain bytes of its verified frames, and each frame's verdict.
struct VyrnFramedRangeReader::Batch {
    QByteArray cipher;
    QByteArray plain;
    std::vector<FrameSlot> slots;
    qint64 first = 0;
    qint64 count = 0;
    qsizetype plainBytes = 0;
    QString readError;  // the cipher bytes could not be read
    std::shared_ptr<PendingWork> pending;

    ~Batch()
    {
        DecryptPool::instance().wait(pending);  // the threads write into the buffers until then
        if (!plain.isEmpty())
            OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    }
};

VyrnFramedRangeReader::VyrnFramedRangeReader(const CryptoConfig& crypto, const SecureBytes& contentKey,
                                             QString cipherPath, const VyrnFramedLayout& layout, qint64 offset,
                                             qint64 length)
    : crypto_(crypto)
    , encKey_(contentKey.size() == kContentKeySize ? contentKey.bytes().left(16) : QByteArray())
    , macKey_(contentKey.size() == kContentKeySize ? contentKey.bytes().mid(16, 32) : QByteArray())
    , cipherPath_(std::move(cipherPath))
    , layout_(layout)
    , offset_(offset)
    , end_(offset + length)
{
    if (layout_.frameSize > 0)
        nextFrame_ = offset_ / layout_.frameSize;
    plainStart_ = offset_;
}

VyrnFramedRangeReader::~VyrnFramedRangeReader()
{
    batches_[0].reset();
    batches_[1].reset();
    if (fd_ >= 0)
        ::close(fd_);
}

bool VyrnFramedRangeReader::open(QString* err)
{
    auto fail = [&](const QString& code) {
        error_ = code;
        if (err)
            *err = code;
        return false;
    };
    if (encKey_.isEmpty() || layout_.frameSize < 1 || offset_ < 0 || end_ < offset_ || end_ > layout_.plainSize)
        return fail(QStringLiteral("crypto_bad_decrypt_file_request"));
    fd_ = ::open(QFile::encodeName(cipherPath_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        return fail(QStringLiteral("crypto_cipher_open_failed:%1").arg(cipherPath_));
    struct stat st = {};
    if (::fstat(fd_, &st) != 0 || qint64(st.st_size) != layout_.cipherSize)
        return fail(QStringLiteral("crypto_cipher_size_mismatch"));
    char magic[16];
    const qsizetype magicSize = yvokMagic().size();
    if (::pread(fd_, magic, size_t(magicSize), 0) != magicSize ||
        std::memcmp(magic, yvokMagic().constData(), size_t(magicSize)) != 0)
        return fail(QStringLiteral("crypto_magic_mismatch"));
    // The range is read once, front to back: let the kernel read ahead generously.
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    batches_[0] = std::make_unique<Batch>();
    batches_[1] = std::make_unique<Batch>();
    return true;
}

qint64 VyrnFramedRangeReader::lastFrame() const
{
    return end_ > 0 ? (end_ - 1) / layout_.frameSize : -1;
}

void VyrnFramedRangeReader::startBatch(Batch* batch, qint64 first)
{
    DecryptPool::instance().wait(batch->pending);
    batch->pending.reset();
    batch->readError.clear();
    batch->first = first;
    batch->count = std::min<qint64>(kBatchFrames, lastFrame() - first + 1);
    const qint64 count = batch->count;
    const qint64 magic = yvokMagic().size();
    const qint64 cipherFrom = magic + first * layout_.fullFrameBytes;
    const qint64 cipherTo =
        first + count >= layout_.frameCount ? layout_.cipherSize : magic + (first + count) * layout_.fullFrameBytes;
    const qsizetype cipherBytes = qsizetype(cipherTo - cipherFrom);
    if (batch->cipher.size() < cipherBytes)
        batch->cipher.resize(cipherBytes);
    qsizetype got = 0;
    while (got < cipherBytes) {
        const ssize_t n =
            ::pread(fd_, batch->cipher.data() + got, size_t(cipherBytes - got), off_t(cipherFrom + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            batch->readError = QStringLiteral("crypto_frame_cipher_read_failed");
            return;
        }
        got += n;
    }
    batch->slots.assign(size_t(count), FrameSlot());
    for (qint64 i = 0; i < count; ++i) {
        FrameSlot& slot = batch->slots[size_t(i)];
        slot.index = first + i;
        slot.cipherAt = qsizetype(i * layout_.fullFrameBytes);
        slot.plainAt = qsizetype(i * layout_.frameSize);
        slot.plainLength =
            int(std::min<qint64>(layout_.frameSize, layout_.plainSize - slot.index * layout_.frameSize));
    }
    batch->plainBytes = qsizetype((count - 1) * layout_.frameSize + batch->slots.back().plainLength);
    if (batch->plain.size() < qsizetype(count) * layout_.frameSize)
        batch->plain.resize(qsizetype(count) * layout_.frameSize);

    // Eight frames at least per share: fewer would spend more on the hand-over than on the frames.
    const int shares = int(std::clamp<qint64>(count / 8, 1, readerThreads()));
    // The shares refer to this reader's keys and the batch's buffers, never copies of them: both outlive the work
    // (a batch waits for it before it is reused or destroyed).
    const QByteArray* encKey = &encKey_.bytes();
    const QByteArray* macKey = &macKey_.bytes();
    const CryptoConfig* crypto = &crypto_;
    const int frameSize = layout_.frameSize;
    const char* cipher = batch->cipher.constData();
    char* plain = batch->plain.data();
    FrameSlot* slots = batch->slots.data();
    batch->pending = DecryptPool::instance().submit(shares, [=](int share) {
        for (qint64 i = share; i < count; i += shares) {
            FrameSlot& slot = slots[i];
            openFrame(*crypto, *encKey, *macKey, frameSize, cipher + slot.cipherAt, plain + slot.plainAt, &slot);
        }
    });
}

bool VyrnFramedRangeReader::finishBatch(Batch* batch)
{
    DecryptPool::instance().wait(batch->pending);
    batch->pending.reset();
    plain_ = batch->plain.constData();
    plainStart_ = batch->first * layout_.frameSize;
    plainLength_ = 0;
    if (!batch->readError.isEmpty()) {
        error_ = batch->readError;
        failedFrame_ = batch->first;
        return false;
    }
    // Only the frames before the first bad one count as read.
    qint64 good = 0;
    while (good < batch->count && batch->slots[size_t(good)].ok)
        ++good;
    plainLength_ = good == batch->count ? qint64(batch->plainBytes) : good * layout_.frameSize;
    nextFrame_ = batch->first + good;
    if (good < batch->count) {
        const QString& err = batch->slots[size_t(good)].err;
        error_ = err.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : err;
        failedFrame_ = batch->first + good;
    }
    return good > 0;
}

std::size_t VyrnFramedRangeReader::read(char* buffer, std::size_t capacity)
{
    if (!buffer || capacity == 0 || fd_ < 0 || !batches_[0] || offset_ >= end_)
        return 0;
    if (offset_ >= plainStart_ + plainLength_) {
        if (failed() || nextFrame_ > lastFrame())
            return 0;
        Batch* next = batches_[1 - current_].get();
        if (!ahead_)
            startBatch(next, nextFrame_);
        ahead_ = false;
        current_ = 1 - current_;
        if (!finishBatch(next))
            return 0;
        // The batch after it is decrypted while this one is handed out.
        if (!failed() && nextFrame_ <= lastFrame()) {
            startBatch(batches_[1 - current_].get(), nextFrame_);
            ahead_ = true;
        }
    }
    const qint64 available = std::min(plainStart_ + plainLength_, end_) - offset_;
    if (available <= 0)
        return 0;
    const std::size_t n = std::size_t(std::min<qint64>(available, qint64(capacity)));
    std::memcpy(buffer, plain_ + (offset_ - plainStart_), n);
    offset_ += qint64(n);
    delivered_ += qint64(n);
    return n;
}
