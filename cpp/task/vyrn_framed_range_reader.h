// Plain bytes of any range of a framed encrypted file, read straight from the cipher file: the frames that cover
// the range are read, their MACs verified and only then decrypted, a batch at a time on a few threads, the next
// batch while the current one is handed out. No plain copy is ever written; a frame that does not verify ends the
// range before any of its bytes.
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

    // Frames decrypted per batch (at most); the batch is split over the decrypt threads.
    static constexpr int kBatchFrames = 128;

private:
    struct Batch;
    // Reads the cipher bytes of the batch from `first` on and hands its frames to the decrypt threads.
    void startBatch(Batch* batch, qint64 first);
    // Waits for the batch and makes its verified frames the ones read() hands out.
    bool finishBatch(Batch* batch);
    qint64 lastFrame() const;

    CryptoConfig crypto_;
    SecureBytes encKey_;
    SecureBytes macKey_;
    QString cipherPath_;
    VyrnFramedLayout layout_;
    qint64 offset_ = 0;       // next plain byte of the range to hand out
    qint64 end_ = 0;          // one past the range's last byte
    qint64 nextFrame_ = 0;    // first frame of the next batch
    int fd_ = -1;
    // Two batches: the one read() hands out, and the next one, decrypted meanwhile.
    std::unique_ptr<Batch> batches_[2];
    int current_ = 0;
    bool ahead_ = false;      // the other batch holds the frames from nextFrame_ on, started
    const char* plain_ = nullptr;  // the current batch's verified plain bytes
    qint64 plainStart_ = 0;   // file offset of plain_[0]
    qint64 plainLength_ = 0;  // verified bytes at plain_
    QString error_;
    qint64 failedFrame_ = -1;
    qint64 delivered_ = 0;
};

// Tests and benchmarks: the number of threads (the calling one included) a batch is spread over; 0 restores the
// default (the cores, at most 16).
void setFramedReaderThreads(int threads);
