// Encrypts a stored file into the framed format with a fresh (or its recorded) content key and
// fills its VyrnCryptoFileMeta; decrypts a framed file back into a verified plain copy, with
// progress reports. Both directions write beside the target and rename into place. One object
// per operation, on the stack; it touches only the paths it is given and the master-key file.
#pragma once

#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_secure_bytes.h"
#include "crypto/vyrn_yvok_file.h"

#include <QString>

#include <functional>

struct CryptoConfig;
class VyrnBulkCryptoProvider;
class VyrnLocalKeyStore;

// Progress of a decryption: (done, total, stage, err). Returns false to stop the operation and may
// put its reason into err (a fresh empty string each time). Stages: "initializing", "decrypting",
// "verifying". total is 0 when the plain size is not known in advance.
using VyrnCryptoProgressFn = std::function<bool(qint64 done, qint64 total, const QString& stage, QString* err)>;

// Test seam: the monotonic milliseconds the progress cadence reads (null restores the steady clock).
using VyrnCryptoProgressClock = qint64 (*)();
void setCryptoProgressClockForTest(VyrnCryptoProgressClock clock);

class VyrnFileCryptoService {
public:
    VyrnFileCryptoService(VyrnBulkCryptoProvider* bulk, VyrnLocalKeyStore* keyStore, const CryptoConfig* settings);

    void setContext(const QString& nodeId, const QString& taskId, const QString& fileId);
    QString lastUnwrapProvider() const { return lastUnwrapProvider_; }
    QString lastFallbackReason() const { return lastFallbackReason_; }
    // Tests: the outcome of an unwrap without running one.
    void setLastUnwrapForTesting(const QString& provider, const QString& reason)
    {
        lastUnwrapProvider_ = provider;
        lastFallbackReason_ = reason;
    }

    // control as for encryptFramedFile: a staged output is left under its temporary name for the caller.
    bool encryptFile(const QString& plainPath, const QString& cipherPath, const QString& masterKeyPath, int frameSize,
                     VyrnCryptoFileMeta* out, QString* err, const VyrnFramedWriteControl& control = {});
    // Re-encrypts with the content key that meta's envelopes protect; meta gets the new digests
    // (and, on a receiving node, the receiver marking). Its envelopes stay as they are.
    bool encryptFileWithExistingKey(const QString& plainPath, const QString& cipherPath, const QString& masterKeyPath,
                                    int frameSize, VyrnCryptoFileMeta* meta, QString* err,
                                    const VyrnFramedWriteControl& control = {});
    // expectedPlainSize -1 when unknown; then meta must carry the plain SHA-256, since the format
    // has no end marker and only the digest or the size can tell a cut file from a whole one.
    bool decryptFileWithProgress(const QString& cipherPath, const QString& plainPath, const QString& masterKeyPath,
                                 const VyrnCryptoFileMeta& meta, qint64 expectedPlainSize,
                                 const VyrnCryptoProgressFn& progress, QString* err);
    bool decryptFile(const QString& cipherPath, const QString& plainPath, const QString& masterKeyPath,
                     const VyrnCryptoFileMeta& meta, QString* err);
    // Reads (never creates) the master key unless meta allows the key service only.
    bool unwrapFileKey(const QString& masterKeyPath, const VyrnCryptoFileMeta& meta, SecureBytes* contentKey,
                       QString* err);

private:
    VyrnBulkCryptoProvider* bulk_;
    VyrnLocalKeyStore* keyStore_;
    const CryptoConfig* settings_;
    QString nodeId_;
    QString taskId_;
    QString fileId_;
    QString lastUnwrapProvider_;
    QString lastFallbackReason_;
};
