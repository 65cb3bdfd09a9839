/*
 * Gathers what a frame-by-frame decryption needs, going from the crypto row to the frame layout,
 * the cipher path and the content key. Each step stops the chain on failure and passes its error
 * text up. The key comes last, so no key is unwrapped for a file whose layout or path was refused.
 */
#include "task/vyrn_task_download_stream.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "task/vyrn_task.h"

// On false, *source may already hold the layout and path of the steps that passed; use it only
// after true.
bool openTaskCipherSource(VyrnTaskService& tasks, qint64 filePk, const QString& srcNode, qint64 tenantId,
                          const QString& taskId, const QString& fileId, qint64 plainSize, VyrnTaskCipherSource* source,
                          QString* err)
{
    if (!source) {
        setErr(err, QStringLiteral("crypto_bad_decrypt_file_request"));
        return false;
    }
    const VyrnConfig& config = tasks.configuration();
    VyrnCryptoFileMeta meta;
    QString cipherRel;
    if (!tasks.ensureReceiverFallbackEnvelope(filePk, taskId, fileId, &meta, &cipherRel, err))
        return false;
    // The frame size is the one stored with this file, not config.crypto.frameSize, which new
    // encryptions use and which may have changed since.
    if (!framedLayoutFor(plainSize, meta.frameSize, &source->layout)) {
        setErr(err, QStringLiteral("crypto_bad_decrypt_file_request"));
        return false;
    }
    if (!tasks.resolveFileContentPath(tasks.connection(), filePk, {QStringLiteral("cipher")},
                                      taskCipherPath(config, srcNode, tenantKey(tenantId), taskId, fileId), QString(),
                                      &source->cipherPath, nullptr, nullptr, err))
        return false;
    VyrnBulkCryptoProvider bulk;
    if (!bulk.load(config.crypto, err))
        return false;
    VyrnLocalKeyStore keyStore(&bulk);
    VyrnFileCryptoService crypto(&bulk, &keyStore, &config.crypto);
    crypto.setContext(config.nodeId, taskId, fileId);
    // Needs the meta returned above, which already carries any local envelope just added.
    if (!crypto.unwrapFileKey(config.crypto.masterKeyPath, meta, &source->contentKey, err))
        return false;
    tasks.recordReceiverCryptoFallback(tasks.connection(), filePk, tenantId, taskId, fileId, meta, crypto);
    return true;
}
