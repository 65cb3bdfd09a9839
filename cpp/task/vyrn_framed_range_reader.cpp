#include "task/vyrn_framed_range_reader.h"

#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_yvok_file.h"
#include "task/vyrn_round_robin_queue.h"

#include <QFile>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr int kContentKeySize = 48;
constexpr int kHeaderFields = 12;  // index, plain length, cipher length
constexpr int kIvSize = 16;
constexpr int kMacSize = 32;
constexpr int kDefaultMaxThreads = 16;
// Room after a chunk's last frame for the padding block its decryption writes beyond the plain bytes.
constexpr int kPaddingRoom = 16;
// A chunk's plain buffer, the same for every frame size: its frames at their largest and the padding room.
constexpr std::size_t kChunkBufferSize =
    std::size_t(VyrnFramedRangeReader::kChunkFrames) * kYvokMaxFrameSize + kPaddingRoom;
// Wiped buffers kept for the next chunks: one range's largest window.
constexpr std::size_t kKeptBuffers = VyrnFramedRangeReader::kMaxWindowChunks;

std::atomic<int> g_threads{0};

int readerThreads()
{
    const int set = g_threads.load();
    if (set > 0)
        return set;
    // One core fewer than the machine has: the thread that hands the plain bytes on (and, when it waits, opens
    // chunks itself) needs one of its own, or a worker is preempted in the middle of the chunk it waits for.
    // Counted once: glibc reads the count from sysfs on every call, and the pool asks for it under its lock each
    // time a worker or a reader weighs the budget.
    static const int kDefault = std::clamp(int(std::thread::hardware_concurrency()) - 1, 1, kDefaultMaxThreads);
    return kDefault;
}

// Chunks in flight, all ranges together: 32 a thread of the pool (about 2 MiB a thread of plain text).
int chunkBudget()
{
    return 32 * readerThreads();
}

quint32 beUint32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// What a decrypting thread keeps from frame to frame: its own provider (never shared between threads; its keyed
// MAC and decryption states are reused while the key stays the same).
struct DecryptScratch {
    VyrnBulkCryptoProvider bulk;
    bool loaded = false;
    QString loadErr;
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

// Verifies frame `frameIndex` of `plainLength` bytes and only once its MAC has matched decrypts it straight into
// plainOut[0, room), which must hold its whole cipher text (the padding block lands there too, in the next frame's
// place or the buffer's slack). False with the failure's code in *failure; nothing decrypted is then left there.
bool openFrame(const CryptoConfig& crypto, const QByteArray& encKey, const QByteArray& macKey, int frameSize,
               qint64 frameIndex, int expectedLength, const char* cipher, char* plainOut, qsizetype room,
               QString* failure)
{
    DecryptScratch& s = threadScratch(crypto);
    if (!s.loaded) {
        *failure = s.loadErr;
        return false;
    }
    const quint32 index = beUint32(cipher);
    const quint32 plainLength = beUint32(cipher + 4);
    const quint32 cipherLength = beUint32(cipher + 8);
    if (qint64(index) != frameIndex || plainLength != quint32(expectedLength) ||
        qint64(cipherLength) != framedCipherLength(expectedLength) || plainLength > quint32(frameSize)) {
        *failure = QStringLiteral("crypto_frame_header_invalid");
        return false;
    }
    const char* iv = cipher + kHeaderFields;
    const char* stored = iv + kIvSize;
    const char* body = stored + kMacSize;
    QString err;
    unsigned char mac[kMacSize];
    if (!s.bulk.sm3HmacOf({QByteArrayView(yvokMagic()), QByteArrayView(cipher, kHeaderFields),
                           QByteArrayView(iv, kIvSize), QByteArrayView(body, cipherLength)},
                          macKey, mac, &err)) {
        *failure = err;
        return false;
    }
    if (CRYPTO_memcmp(mac, stored, kMacSize) != 0) {
        *failure = QStringLiteral("crypto_frame_hmac_mismatch:%1").arg(index);
        return false;
    }
    qsizetype opened = 0;
    if (!s.bulk.sm4CbcDecryptInto(QByteArrayView(body, cipherLength), encKey, QByteArrayView(iv, kIvSize), plainOut,
                                  room, &opened, &err)) {
        *failure = err;
        return false;
    }
    if (opened != qsizetype(plainLength)) {
        OPENSSL_cleanse(plainOut, cipherLength);
        *failure = QStringLiteral("crypto_frame_plain_length_mismatch:%1").arg(index);
        return false;
    }
    return true;
}

// The plain buffers of chunks, shared by every range: a worker takes one when it starts a chunk and the range gives
// it back, wiped, once the chunk is all handed out (or the range goes). The plain text in memory is then what is
// being opened and what waits to be sent, never a whole queued window: sixteen ranges that start at once each queue
// their share, but hold buffers only as their chunks are done. A buffer given back is used again rather than
// returned to malloc and faulted in anew for the next chunk.
class ChunkBuffers {
public:
    static ChunkBuffers& instance()
    {
        static ChunkBuffers* buffers = new ChunkBuffers();  // outlives the workers, like the pool
        return *buffers;
    }

    char* take()
    {
        held_.fetch_add(1, std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!kept_.empty()) {
                char* buffer = kept_.back();
                kept_.pop_back();
                return buffer;
            }
        }
        return new char[kChunkBufferSize];
    }

    // Wipes the first `used` bytes (all that a chunk wrote) and keeps the buffer, or frees it beyond kKeptBuffers.
    // The buffers still held after it.
    int giveBack(char* buffer, std::size_t used)
    {
        if (!buffer)
            return held();
        const int left = held_.fetch_sub(1, std::memory_order_relaxed) - 1;
        OPENSSL_cleanse(buffer, std::min(used, kChunkBufferSize));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (kept_.size() < kKeptBuffers) {
                kept_.push_back(buffer);
                return left;
            }
        }
        delete[] buffer;
        return left;
    }

    int held() const { return held_.load(std::memory_order_relaxed); }

private:
    ChunkBuffers() { kept_.reserve(kKeptBuffers); }

    std::mutex mutex_;
    std::vector<char*> kept_;
    std::atomic<int> held_{0};  // taken and not yet given back
};

}  // namespace

// A run of frames of one range, read and opened by one worker.
struct VyrnFramedRangeReader::Chunk {
    qint64 first = 0;
    qint64 count = 0;
    qint64 plainBytes = 0;  // plain bytes of all its frames
    // The plain bytes of its verified frames, frame i at i * frameSize, and padding room (kChunkBufferSize bytes);
    // from the worker's start until the range gives it back.
    char* plain = nullptr;
    qint64 good = 0;        // frames verified, from the first on
    QString failure;        // why frame first + good failed, when good < count
    bool running = false;   // a worker has it (under the pool's lock, like done)
    bool done = false;
};

// What the workers need of a range while its chunks are in flight. The reader waits for them before it goes.
struct VyrnFramedRangeReader::Shared {
    CryptoConfig crypto;
    const QByteArray* encKey = nullptr;
    const QByteArray* macKey = nullptr;
    VyrnFramedLayout layout;
    int fd = -1;
    int running = 0;                  // chunks a worker is opening (under the pool's lock)
    const Chunk* awaited = nullptr;   // the chunk the reader sleeps for (under the pool's lock)
    std::condition_variable changed;  // the awaited chunk is done, or the last one being opened
};

namespace {

using Chunk = VyrnFramedRangeReader::Chunk;
using Shared = VyrnFramedRangeReader::Shared;

// Reads the chunk's cipher bytes and opens its frames in order, up to the first that fails.
void openChunk(const Shared& range, Chunk* chunk)
{
    thread_local QByteArray cipher;
    const VyrnFramedLayout& layout = range.layout;
    const qint64 magic = yvokMagic().size();
    const qint64 cipherFrom = magic + chunk->first * layout.fullFrameBytes;
    const qint64 cipherTo = chunk->first + chunk->count >= layout.frameCount
                                ? layout.cipherSize
                                : magic + (chunk->first + chunk->count) * layout.fullFrameBytes;
    const qsizetype cipherBytes = qsizetype(cipherTo - cipherFrom);
    if (cipher.size() < cipherBytes)
        cipher.resize(cipherBytes);
    chunk->good = 0;
    chunk->failure.clear();
    qsizetype got = 0;
    while (got < cipherBytes) {
        const ssize_t n = ::pread(range.fd, cipher.data() + got, size_t(cipherBytes - got), off_t(cipherFrom + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            chunk->failure = QStringLiteral("crypto_frame_cipher_read_failed");
            return;
        }
        got += n;
    }
    if (!chunk->plain)
        chunk->plain = ChunkBuffers::instance().take();
    for (qint64 i = 0; i < chunk->count; ++i) {
        const qint64 index = chunk->first + i;
        const int plainLength = int(std::min<qint64>(layout.frameSize, layout.plainSize - index * layout.frameSize));
        if (!openFrame(range.crypto, *range.encKey, *range.macKey, layout.frameSize, index, plainLength,
                       cipher.constData() + i * layout.fullFrameBytes, chunk->plain + i * layout.frameSize,
                       qsizetype(kChunkBufferSize) - qsizetype(i * layout.frameSize), &chunk->failure))
            return;
        ++chunk->good;
    }
}

// The process-wide workers, one fewer than the cores, shared by every range. Chunks are taken one range after the
// other, so eight ranges at once each get an eighth and one range alone gets them all. A reader that waits for a
// chunk opens its own queued chunks meanwhile, so a range moves on even with every worker busy elsewhere.
class FramePool {
public:
    static FramePool& instance()
    {
        static FramePool* pool = new FramePool();  // lives until the process ends: threads never joined
        return *pool;
    }

    std::mutex& mutex() { return mutex_; }

    // Ranges reading now: their windows share one budget.
    void enter() { ranges_.fetch_add(1, std::memory_order_relaxed); }
    void leave() { ranges_.fetch_sub(1, std::memory_order_relaxed); }
    int ranges() const { return std::max(1, ranges_.load(std::memory_order_relaxed)); }

    // Queues the chunks, each waking one sleeping worker.
    void queue(const std::unique_lock<std::mutex>&, Shared* range, const std::vector<Chunk*>& chunks)
    {
        for (Chunk* chunk : chunks) {
            chunk->running = false;
            chunk->done = false;
            queue_.push(range, chunk);
            wake_.notify_one();
        }
    }

    // Returns once the chunk is done. Meanwhile the caller opens the range's own queued chunks, the awaited one
    // first when no worker has it yet: a reader that went to sleep for every chunk would wait for the scheduler to
    // wake it each time, and on a busy host that wait costs more than the chunk.
    void waitFor(std::unique_lock<std::mutex>& lock, Shared* range, Chunk* chunk)
    {
        while (!chunk->done) {
            // The oldest chunk the range has queued: the awaited one when it is not taken yet (all before it are
            // done), whatever the budget; else one after it, within the budget as for the workers.
            const bool awaitedQueued = !chunk->running;
            if (awaitedQueued || ChunkBuffers::instance().held() < chunkBudget()) {
                if (const std::optional<Chunk*> own = queue_.popOf(range)) {
                    run(lock, range, *own);
                    continue;
                }
            }
            // Woken only for this chunk: the others of the window finishing meanwhile would each cost a switch.
            range->awaited = chunk;
            range->changed.wait(lock);
            range->awaited = nullptr;
        }
    }

    // A chunk's buffer came back with `held` still out: a worker that stopped at the budget may go on.
    void bufferReturned(int held)
    {
        if (held != chunkBudget() - 1)
            return;
        // Through the lock, so that a worker between its check and its sleep is not missed.
        { std::lock_guard<std::mutex> lock(mutex_); }
        wake_.notify_all();
    }

    // Takes the range's queued chunks back and returns once none is being opened.
    void withdraw(std::unique_lock<std::mutex>& lock, Shared* range)
    {
        queue_.drop(range);
        range->changed.wait(lock, [range] { return range->running == 0; });
    }

    void ensureThreads(int wanted)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        while (int(threads_.size()) < wanted) {
            try {
                threads_.emplace_back([this] { loop(); });
                // Named apart from the thread that started the pool (a stream lane, whose name it would keep), so
                // that a profile tells the frames' opening from the sending.
                pthread_setname_np(threads_.back().native_handle(), "frame-open");
            } catch (const std::system_error&) {
                return;  // fewer workers: waiting readers open their chunks themselves
            }
        }
    }

private:
    void run(std::unique_lock<std::mutex>& lock, Shared* range, Chunk* chunk)
    {
        chunk->running = true;
        ++range->running;
        lock.unlock();
        openChunk(*range, chunk);
        lock.lock();
        chunk->running = false;
        chunk->done = true;
        --range->running;
        if (range->awaited == chunk || range->running == 0)
            range->changed.notify_all();
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Workers open chunks ahead only while the buffers held stay within the budget (a few workers starting
            // at once may pass it by one each): ranges that started with the large window of a range alone, then
            // had company, do not fill those windows with plain text while their senders lag. A reader that waits
            // for its own chunk opens it whatever the budget, so every range moves on.
            wake_.wait(lock,
                       [this] { return !queue_.empty() && ChunkBuffers::instance().held() < chunkBudget(); });
            const auto job = queue_.pop();
            run(lock, job->first, job->second);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<int> ranges_{0};
    VyrnRoundRobinQueue<Shared*, Chunk*> queue_;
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

int framedReaderPlainBuffers()
{
    return ChunkBuffers::instance().held();
}

int VyrnFramedRangeReader::budgetChunks()
{
    return chunkBudget();
}

int VyrnFramedRangeReader::windowChunks(int ranges)
{
    const int threads = readerThreads();
    const int alone = std::clamp(8 * threads, 4, kMaxWindowChunks);
    return std::clamp(chunkBudget() / std::max(1, ranges), 4, alone);
}

VyrnFramedRangeReader::VyrnFramedRangeReader(const CryptoConfig& crypto, const SecureBytes& contentKey,
                                             QString cipherPath, const VyrnFramedLayout& layout, qint64 offset,
                                             qint64 length)
    : encKey_(contentKey.size() == kContentKeySize ? contentKey.bytes().left(16) : QByteArray())
    , macKey_(contentKey.size() == kContentKeySize ? contentKey.bytes().mid(16, 32) : QByteArray())
    , cipherPath_(std::move(cipherPath))
    , layout_(layout)
    , offset_(offset)
    , end_(offset + length)
    , shared_(std::make_unique<Shared>())
{
    shared_->crypto = crypto;
    shared_->encKey = &encKey_.bytes();
    shared_->macKey = &macKey_.bytes();
    shared_->layout = layout_;
    if (layout_.frameSize > 0)
        nextFrame_ = offset_ / layout_.frameSize;
    plainStart_ = offset_;
}

VyrnFramedRangeReader::~VyrnFramedRangeReader()
{
    if (started_) {
        // The workers write into the chunks and read the keys and the file until they are done with them.
        FramePool& pool = FramePool::instance();
        std::unique_lock<std::mutex> lock(pool.mutex());
        pool.withdraw(lock, shared_.get());
        lock.unlock();
        pool.leave();
    }
    // The chunk being handed out is one of the ring's too.
    for (const std::unique_ptr<Chunk>& chunk : window_) {
        if (chunk)
            giveBack(chunk.get());
    }
    if (shared_->fd >= 0)
        ::close(shared_->fd);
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
    int& fd = shared_->fd;
    fd = ::open(QFile::encodeName(cipherPath_).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(QStringLiteral("crypto_cipher_open_failed:%1").arg(cipherPath_));
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || qint64(st.st_size) != layout_.cipherSize)
        return fail(QStringLiteral("crypto_cipher_size_mismatch"));
    char magic[16];
    const qsizetype magicSize = yvokMagic().size();
    if (::pread(fd, magic, size_t(magicSize), 0) != magicSize ||
        std::memcmp(magic, yvokMagic().constData(), size_t(magicSize)) != 0)
        return fail(QStringLiteral("crypto_magic_mismatch"));
    // The range is read once, front to back: let the kernel read ahead generously.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // The ring's slots; a chunk and its buffer are made when the window first reaches them.
    window_.resize(size_t(windowChunks(1)));
    return true;
}

qint64 VyrnFramedRangeReader::lastFrame() const
{
    return end_ > 0 ? (end_ - 1) / layout_.frameSize : -1;
}

void VyrnFramedRangeReader::fillWindow()
{
    const int slots = int(window_.size());
    FramePool& pool = FramePool::instance();
    if (!started_) {
        started_ = true;
        pool.ensureThreads(readerThreads());
        pool.enter();
    }
    const int window = std::min(slots, windowChunks(pool.ranges()));
    // Called once the chunk handed out is all out: every slot but the ones in flight is free.
    thread_local std::vector<Chunk*> queued;
    queued.clear();
    while (inFlight_ < window && nextFrame_ <= lastFrame()) {
        std::unique_ptr<Chunk>& slot = window_[size_t((head_ + inFlight_) % slots)];
        if (!slot)
            slot = std::make_unique<Chunk>();
        Chunk* chunk = slot.get();
        chunk->first = nextFrame_;
        chunk->count = std::min<qint64>(kChunkFrames, lastFrame() - nextFrame_ + 1);
        const qint64 last = chunk->first + chunk->count - 1;
        chunk->plainBytes = std::min(layout_.plainSize, (last + 1) * layout_.frameSize) -
                            chunk->first * layout_.frameSize;
        nextFrame_ += chunk->count;
        scheduledFrames_ += chunk->count;
        ++inFlight_;
        queued.push_back(chunk);
    }
    if (!queued.empty()) {
        std::unique_lock<std::mutex> lock(pool.mutex());
        pool.queue(lock, shared_.get(), queued);
    }
}

void VyrnFramedRangeReader::giveBack(Chunk* chunk)
{
    // Whatever the chunk's worker wrote: its frames' plain bytes and the padding block after the last one.
    if (!chunk->plain)
        return;
    const int held = ChunkBuffers::instance().giveBack(
        chunk->plain, std::size_t(chunk->count) * std::size_t(layout_.frameSize) + kPaddingRoom);
    chunk->plain = nullptr;
    FramePool::instance().bufferReturned(held);
}

void VyrnFramedRangeReader::takeHead()
{
    const int slots = int(window_.size());
    Chunk* chunk = window_[size_t(head_)].get();
    FramePool& pool = FramePool::instance();
    {
        std::unique_lock<std::mutex> lock(pool.mutex());
        pool.waitFor(lock, shared_.get(), chunk);
    }
    head_ = (head_ + 1) % slots;
    --inFlight_;
    current_ = chunk;
    plainStart_ = chunk->first * layout_.frameSize;
    // Only the frames before the first bad one count as read.
    plainLength_ = chunk->good == chunk->count ? chunk->plainBytes : chunk->good * layout_.frameSize;
    if (chunk->good < chunk->count) {
        error_ = chunk->failure.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : chunk->failure;
        failedFrame_ = chunk->first + chunk->good;
        // Nothing after the bad frame goes out: the chunks queued behind it are not opened.
        std::unique_lock<std::mutex> lock(pool.mutex());
        pool.withdraw(lock, shared_.get());
        inFlight_ = 0;
    }
}

std::size_t VyrnFramedRangeReader::read(char* buffer, std::size_t capacity)
{
    if (!buffer || capacity == 0 || shared_->fd < 0 || window_.empty() || offset_ >= end_)
        return 0;
    for (;;) {
        if (current_) {
            const qint64 chunkEnd = std::min(plainStart_ + plainLength_, end_);
            std::size_t n = 0;
            if (chunkEnd > offset_) {
                n = std::size_t(std::min<qint64>(chunkEnd - offset_, qint64(capacity)));
                std::memcpy(buffer, current_->plain + (offset_ - plainStart_), n);
                offset_ += qint64(n);
                delivered_ += qint64(n);
            }
            if (offset_ >= chunkEnd) {
                // All out: its plain bytes go at once, and its slot takes the next chunk.
                giveBack(current_);
                current_ = nullptr;
            }
            if (n > 0)
                return n;
        }
        if (failed())
            return 0;
        fillWindow();
        if (inFlight_ == 0)
            return 0;
        takeHead();
    }
}
