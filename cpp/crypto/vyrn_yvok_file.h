// The framed encrypted-file format ("ZULVAYVOK1\n" magic, then independently encrypted and
// authenticated frames): the writer, the frame reader and the whole-file SHA-256 helper.
// The format carries no key and no metadata; those travel in VyrnCryptoFileMeta.
#pragma once

#include "crypto/vyrn_secure_bytes.h"

#include <QByteArray>
#include <QString>

#include <atomic>

class QIODevice;
class VyrnBulkCryptoProvider;

// The 11 magic bytes, shared by writer and reader.
const QByteArray& yvokMagic();

constexpr int kYvokMaxFrameSize = 4096;
constexpr int kYvokFrameHeaderSize = 60;  // index, plain length, cipher length, IV, MAC

// How a framed write ends, for a caller that decides only later whether its output counts. With stagedPath set,
// the synced temporary file is left under its temporary name (never cipherPath), which goes into *stagedPath: the
// caller publishes it (publishStagedFramedFile) or removes it. A cancel flag that becomes true ends the write
// between two batches of frames with "crypto_encrypt_cancelled" and removes the temporary file.
struct VyrnFramedWriteControl {
    QString* stagedPath = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    // Set to the errno of a failed create, write or sync of the output (ENOSPC for a full disk), so that a caller
    // can tell a full disk from a broken one without reading the error text.
    int* writeErrno = nullptr;
};

// Writes plainPath as a framed file at cipherPath (via a temporary file of its own beside it named
// cipherPath + "." + a random suffix + ".tmp", fsync, rename, fsync of the directory) and returns the
// lower-case hex SHA-256 of both files. Concurrent calls for one target each leave a whole file there.
bool encryptFramedFile(VyrnBulkCryptoProvider* bulk, const SecureBytes& contentKey,
                       const QString& plainPath, const QString& cipherPath, int frameSize,
                       QString* plainSha256, QString* cipherSha256, QString* err,
                       const VyrnFramedWriteControl& control = {});

// The end of a staged write: renames the synced staged file to cipherPath (atomically replacing one that is
// there) and syncs the directory. "crypto_cipher_rename_failed:%1", "crypto_cipher_dir_sync_failed:%1".
bool publishStagedFramedFile(const QString& stagedPath, const QString& cipherPath, QString* err);

// The sealing width of encryptFramedFile: a write seals its frames on its own thread and on helper threads (each
// with a provider of its own, loaded like the caller's), and the width less one helpers are all the process has,
// shared by every write in flight; a write that finds none free seals alone. 0 restores the default: the number of
// cores, at most 4.
void setYvokWriterThreads(int threads);
int yvokWriterThreads();
// The helper threads that writes in flight hold now.
int yvokWriterHelpersInUse();

// SHA-256 of a whole file as 64 lower-case hex characters; empty only on failure (err set).
QString fileSha256Hex(const QString& path, QString* err);

// Reads a framed file one frame at a time. The caller opens the cipher device, calls readMagic,
// prepares its output, then calls readFrame until atEnd(). Every MAC is verified before the frame
// is decrypted.
class VyrnYvokFrameReader {
public:
    VyrnYvokFrameReader(VyrnBulkCryptoProvider* bulk, const SecureBytes& contentKey, int frameSize);
    VyrnYvokFrameReader(const VyrnYvokFrameReader&) = delete;
    VyrnYvokFrameReader& operator=(const VyrnYvokFrameReader&) = delete;

    bool readMagic(QIODevice* cipher, QString* err);
    bool atEnd() const;
    // On success plain holds the frame's plain bytes (the same QByteArray passed again keeps its buffer); the
    // expected index moves on. On a failure plain is left empty, nothing decrypted in it.
    bool readFrame(QByteArray* plain, QString* err);
    quint32 nextIndex() const { return expectedIndex_; }

private:
    VyrnBulkCryptoProvider* bulk_;
    SecureBytes encKey_;
    SecureBytes macKey_;
    int frameSize_;
    QIODevice* cipher_ = nullptr;
    quint32 expectedIndex_ = 0;
    QByteArray header_;
    QByteArray body_;
};

// Convenience over the reader: decrypts a whole framed stream into plainOut.
bool decryptFramedStream(VyrnBulkCryptoProvider* bulk, const SecureBytes& contentKey,
                         QIODevice* cipher, QIODevice* plainOut, int frameSize, QString* err);
