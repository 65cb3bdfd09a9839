// Plain bytes of any range of a framed encrypted file, read straight from the cipher file: the frames that cover
// the range are read, their MACs verified and only then decrypted, in chunks of a few frames on a process-wide
// pool of threads; a window of chunks ahead of the one handed out is in flight, each taken by one worker that
// reads its cipher bytes and opens its frames. No plain copy is ever written; a frame that does not verify ends
// the range before any of its bytes.
#pragma once

#include "core/vyrn_config.h"
#include "crypto/vyrn_secure_bytes.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

// Where the frames of a framed file of `plainSize` bytes lie: the magic, then frames of 60 header bytes and the
// cipher text, every frame but the last holding `frameSize` plain bytes.
struct VyrnFramedLayout {
    qint64 plainSize = 0;
    int frameSize = 0;
    qint64 frameCount = 0;
    qint64 fullFrameBytes = 0;  // header and cipher text of a full frame
    qint64 cipherSize = 0;      // the whole cipher file
};
// False for a frame size outside 1..4096 or a negative size.
bool framedLayoutFor(qint64 plainSize, int frameSize, VyrnFramedLayout* layout);
// SM4-CBC cipher text length of `plainLength` bytes (PKCS#7: always one block more than whole blocks).
qint64 framedCipherLength(qint64 plainLength);

class VyrnFramedRangeReader {
public:
    // Plain bytes [offset, offset + length) of the file at cipherPath, under the 48-byte content key.
    VyrnFramedRangeReader(const CryptoConfig& crypto, const SecureBytes& contentKey, QString cipherPath,
                          const VyrnFramedLayout& layout, qint64 offset, qint64 length);
    ~VyrnFramedRangeReader();
    VyrnFramedRangeReader(const VyrnFramedRangeReader&) = delete;
    VyrnFramedRangeReader& operator=(const VyrnFramedRangeReader&) = delete;

    // Opens the cipher file and checks its magic and its size against the layout; "crypto_cipher_open_failed",
    // "crypto_magic_mismatch", "crypto_cipher_size_mismatch", "crypto_bad_decrypt_file_request".
    bool open(QString* err);
    // Copies up to `capacity` verified plain bytes of the range; 0 at its end or after a failure (then failed()).
    std::size_t read(char* buffer, std::size_t capacity);
    bool failed() const { return !error_.isEmpty(); }
    // The failure's code, e.g. "crypto_frame_hmac_mismatch:17"; empty while none.
    const QString& error() const { return error_; }
    qint64 delivered() const { return delivered_; }
    // The frame the range failed at; -1 while none.
    qint64 failedFrame() const { return failedFrame_; }

    // Frames handed to the workers so far (the ones before the range's current chunk included): at most
    // windowChunks() chunks beyond what has been handed out, however slowly the range is read.
    qint64 framesScheduled() const { return scheduledFrames_; }

    // Frames one worker reads and opens at a time.
    static constexpr int kChunkFrames = 16;
    // Chunks in flight per range, whatever the pool's size.
    static constexpr int kMaxWindowChunks = 128;
    // Chunks all ranges together keep opened ahead of their senders: 32 a thread of the pool. Workers start a chunk
    // only while fewer buffers than that hold plain bytes; a reader opens the chunk it waits for whatever the count.
    static int budgetChunks();
    // The window of each range while `ranges` are read at once: eight chunks a thread of the pool for a range alone
    // (a worker whose turn the scheduler delays does not leave the others without work), a budget of 32 a thread
    // shared by all ranges (about 2 MiB a thread of plain text in memory), never fewer than 4.
    static int windowChunks(int ranges = 1);

    struct Chunk;
    struct Shared;

private:
    // Queues chunks from nextFrame_ on while the window has room.
    void fillWindow();
    // Wipes the chunk's plain buffer and hands it back to the buffers all ranges share.
    void giveBack(Chunk* chunk);
    // Waits for the window's oldest chunk and makes its verified frames the ones read() hands out.
    void takeHead();
    qint64 lastFrame() const;

    SecureBytes encKey_;
    SecureBytes macKey_;
    QString cipherPath_;
    VyrnFramedLayout layout_;
    qint64 offset_ = 0;       // next plain byte of the range to hand out
    qint64 end_ = 0;          // one past the range's last byte
    qint64 nextFrame_ = 0;    // first frame of the next chunk to queue
    std::unique_ptr<Shared> shared_;
    std::vector<std::unique_ptr<Chunk>> window_;  // a ring: head_ is the oldest chunk in flight
    int head_ = 0;
    int inFlight_ = 0;
    bool started_ = false;
    Chunk* current_ = nullptr;     // the chunk read() hands out, already out of the window
    qint64 plainStart_ = 0;   // file offset of the current chunk's first plain byte
    qint64 plainLength_ = 0;  // its verified bytes
    qint64 scheduledFrames_ = 0;
    QString error_;
    qint64 failedFrame_ = -1;
    qint64 delivered_ = 0;
};

// Tests and benchmarks: the pool's threads (it grows to that many, never shrinks) and with them the window of each
// range opened after; 0 restores the default (one fewer than the cores, at most 16).
void setFramedReaderThreads(int threads);
// Tests and benchmarks: the chunk buffers holding plain bytes now, all ranges together (a chunk holds one from the
// moment a worker starts it until its bytes are all handed out or its range goes).
int framedReaderPlainBuffers();
