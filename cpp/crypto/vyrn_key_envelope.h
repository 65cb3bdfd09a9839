// Decides which envelopes protect a file's content key (local master key, key service, or both)
// by crypto.provider, records the outcome in the file's VyrnCryptoFileMeta, and opens them again
// with the local fallback rules. One object per operation, on the stack.
#pragma once

#include "crypto/vyrn_crypto_codes.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_secure_bytes.h"
#include "crypto/vyrn_xqm_provider.h"

#include <QString>

#include <functional>

struct CryptoConfig;
class VyrnBulkCryptoProvider;
class VyrnLocalKeyStore;

class VyrnKeyEnvelopeService {
public:
    VyrnKeyEnvelopeService(VyrnBulkCryptoProvider* bulk, VyrnLocalKeyStore* keyStore,
                           const CryptoConfig* settings);

    void setContext(const QString& nodeId, const QString& taskId, const QString& fileId);
    QString lastUnwrapProvider() const { return lastUnwrapProvider_; }
    QString lastFallbackReason() const { return lastFallbackReason_; }

    bool wrapContentKey(const SecureBytes& masterKey, const SecureBytes& contentKey,
                        VyrnCryptoFileMeta* meta, QString* err);
    bool unwrapContentKey(const SecureBytes& masterKey, const VyrnCryptoFileMeta& meta,
                          SecureBytes* contentKey, QString* err);
    bool wrapLocal(const SecureBytes& masterKey, const SecureBytes& contentKey,
                   VyrnCryptoFileMeta* meta, QString* err);
    bool wrapLocalFallback(const SecureBytes& masterKey, const SecureBytes& contentKey,
                           VyrnCryptoFileMeta* meta, QString* err);
    bool unwrapLocal(const SecureBytes& masterKey, const VyrnCryptoFileMeta& meta,
                     SecureBytes* contentKey, QString* err);

private:
    // One guarded key-service call: guard, provider, the operation (which finishes the guard
    // itself), then the trace stage. False with the refusal or failure reason.
    bool keyServiceCall(const std::function<bool(XqmSessionKeyProvider*, QString*)>& operation, const char* stage,
                        QString* reason);

    VyrnBulkCryptoProvider* bulk_;
    VyrnLocalKeyStore* keyStore_;
    const CryptoConfig* settings_;
    QString nodeId_;
    QString taskId_;
    QString fileId_;
    QString lastUnwrapProvider_;
    QString lastFallbackReason_;
};
