// Helpers shared by the manifest, chunk check, resume, final hash and assembly files of the upload area. Not for
// use outside cpp/upload/.
#pragma once

#include "core/vyrn_error_kit.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

QT_BEGIN_NAMESPACE
class QSqlQuery;
QT_END_NAMESPACE

namespace upload_detail {

// The driver's error text of the query, with the native code kept so busy errors stay recognisable.
QString queryError(const QSqlQuery& q);

// A hash as this area accepts it: trimmed it is 64 hex digits, and it has no upper-case digit. Texts with blanks
// around pass here and then fail the exact comparisons that follow.
bool isLeafHashText(const QString& text);

// Expected length of chunk `index` of a stored row: chunkSize for all but the last chunk (index + 1 >= chunkCnt),
// whose length is size - chunkSize * (chunkCnt - 1). Negative when the row's size cannot fill its chunks.
qint64 storedChunkLength(qint64 size, qint64 chunkSize, qint64 chunkCnt, qint64 index);

// Bit `index` of a chunk bitmap (bit index mod 8, least significant first, of byte index div 8).
bool bitmapBit(const QByteArray& bitmap, qint64 index);
void clearBitmapBit(QByteArray* bitmap, qint64 index);

// Incremental SHA-256 on OpenSSL's digest (the hardware-assisted one where the CPU has it).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    bool ok() const { return ok_; }
    void reset();
    void add(const char* data, qint64 size);
    // The 32 raw digest bytes; the stream must be reset before it is used again.
    QByteArray finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    bool ok_ = false;
};

// Reads exactly `size` bytes unless the file ends first (EINTR retried); the count read, -1 on a read error.
qint64 readFully(int fd, char* buffer, qint64 size);

constexpr qint64 kIoBlockBytes = 1024 * 1024;

// A file written whole: a temporary beside the target ("<target>.tmp.<random>", created exclusively with the
// usual permissions) that commit() moves over the target. Until then the target is untouched; an output that is
// not committed removes its temporary, so no partial target is ever left.
class AtomicOutput {
public:
    explicit AtomicOutput(const QString& target);
    ~AtomicOutput();
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;

    bool open();
    int fd() const { return fd_; }
    // Removes the temporaries of `target` that an output of an ended process left behind (killed before its
    // commit or cancel). Only for a target that no other output is writing now.
    static void removeLeftovers(const QString& target);
    // durable: fsync before the rename, so a crash leaves the old target or the complete new one.
    bool commit(bool durable);
    void cancel();

private:
    QString target_;
    QByteArray tempPath_;
    int fd_ = -1;
};

enum class CopyFailure { None, Read, Write };

// The errno of the last write, sync or close of an output that failed on this thread (appendFileContents and
// AtomicOutput::commit record it); 0 after clearLastWriteErrno. A caller that must tell a full disk from a broken
// one clears it before its writes and reads it after a failure.
int lastWriteErrno();
void clearLastWriteErrno();

// Copies src from its offset to its end onto dst's offset: copy_file_range (the kernel moves the bytes; short
// counts are continued), falling back to read/write through `buffer` (allocated at 1 MiB on first use) when the
// file systems cannot do it (EXDEV, ENOSYS, EOPNOTSUPP, or EINVAL before any byte moved).
CopyFailure appendFileContents(int src, int dst, QByteArray* buffer);

}  // namespace upload_detail
