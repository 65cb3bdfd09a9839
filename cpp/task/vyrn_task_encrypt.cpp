// The encryption step of finalize and the receiver's local key envelope. The encryption runs on a thread of its own
// beside the scan and leaves its output under a temporary name until the verdict is clean. The metadata of a fresh
// encryption is journaled in a sidecar beside the encrypted file until the database holds it, so that a run that
// stops in between can be adopted by the next one instead of encrypting again.
#include "task/vyrn_task.h"
#include "core/vyrn_error_kit.h"
#include "task/vyrn_task_finalize.h"

#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"
#include "crypto/vyrn_yvok_file.h"
#include "db/vyrn_db_write_step.h"
#include "db/vyrn_deferred_sync.h"
#include "db/vyrn_log_sync.h"
#include "task/vyrn_crypto_sidecar.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QSqlQuery>

#include <optional>
#include <system_error>

namespace {

const QString kKeyService = QStringLiteral("xqm-client");

QString effectiveProvider(const VyrnCryptoFileMeta& meta)
{
    return meta.actualProvider.isEmpty() ? meta.provider : meta.actualProvider;
}

bool namesKeyService(const VyrnCryptoFileMeta& meta)
{
    return effectiveProvider(meta) == kKeyService || meta.provider == kKeyService;
}

// Lower-case hex SHA-256 of the file, read in 1 MiB blocks; empty when it cannot be read.
QString fileSha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = f.read(block.data(), block.size());
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        hash.addData(QByteArrayView(block.constData(), n));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// The sidecar's metadata when it is a valid journal of this plain content and the encrypted file is the one it
// describes. Why an output is not adopted does not matter: it is encrypted afresh.
bool adoptableSidecar(const QString& cipherPath, const QString& plainSha256, VyrnCryptoFileMeta* meta)
{
    QString readErr;
    if (!readCryptoMetaSidecar(cipherPath, meta, &readErr) || meta->plainSha256 != plainSha256)
        return false;
    const QString cipherSha = fileSha256(cipherPath);
    return !cipherSha.isEmpty() && cipherSha == meta->cipherSha256;
}

}  // namespace

FinalFileEncryption::~FinalFileEncryption()
{
    cancel_.store(true);
    wait();
    if (!outcome_.stagedPath.isEmpty())
        QFile::remove(outcome_.stagedPath);
}

void FinalFileEncryption::start(std::function<void(const std::atomic<bool>& cancel, Outcome* out)> body)
{
    const auto run = [this, body = std::move(body)] {
        try {
            body(cancel_, &outcome_);
        } catch (...) {
            outcome_.ok = false;
            outcome_.err = QStringLiteral("crypto_encrypt_failed");
        }
    };
    try {
        thread_ = std::thread(run);
    } catch (const std::system_error&) {
        // No thread to be had: the same work on the caller's thread, before the scan instead of beside it.
        run();
    }
}

FinalFileEncryption::Outcome& FinalFileEncryption::wait()
{
    if (thread_.joinable())
        thread_.join();
    return outcome_;
}

std::unique_ptr<FinalFileEncryption> VyrnTaskService::startFinalFileEncryption(qint64 filePk, const QString& srcNode,
                                                                               const QString& tenantKey,
                                                                               const QString& taskId,
                                                                               const QString& fileId,
                                                                               const QString& plainPath,
                                                                               const QString& plainSha256)
{
    auto encryption = std::make_unique<FinalFileEncryption>();
    encryption->cipherPath = taskCipherPath(config, srcNode, tenantKey, taskId, fileId);
    encryption->relPath = QStringLiteral("task/%1/%2/%3/%4/cipher/final.yvok").arg(srcNode, tenantKey, taskId, fileId);
    const QString nodeId = config.nodeId.trimmed();

    // The sender's content key, for a file that arrived with the key-service envelope of another node. Read here:
    // the connection belongs to this thread, and the encryption thread touches no database.
    std::optional<VyrnCryptoFileMeta> senderMeta;
    {
        VyrnCryptoFileMeta stored;
        QString storedRel;
        if (loadCryptoMeta(filePk, &stored, &storedRel, nullptr) && namesKeyService(stored) &&
            !stored.providerNodeId.trimmed().isEmpty() && !nodeId.isEmpty() &&
            stored.providerNodeId.trimmed() != nodeId)
            senderMeta = stored;
    }

    encryption->start([crypto = config.crypto, nodeId, configNodeId = config.nodeId, taskId, fileId, plainPath,
                       plainSha256, senderMeta, cipherPath = encryption->cipherPath](
                          const std::atomic<bool>& cancel, FinalFileEncryption::Outcome* out) {
        using Route = FinalFileEncryption::Route;
        QString staged;
        const VyrnFramedWriteControl control{&staged, &cancel, &out->writeErrno};
        if (!crypto.enabled) {
            out->err = QStringLiteral("crypto_runtime_disabled");
            return;
        }
        if (senderMeta) {
            VyrnBulkCryptoProvider bulk;
            if (!bulk.load(crypto, &out->err))
                return;
            VyrnLocalKeyStore keyStore(&bulk);
            VyrnFileCryptoService service(&bulk, &keyStore, &crypto);
            service.setContext(configNodeId, taskId, fileId);
            VyrnCryptoFileMeta copy = *senderMeta;
            QString encryptErr;
            if (service.encryptFileWithExistingKey(plainPath, cipherPath, crypto.masterKeyPath, crypto.frameSize,
                                                   &copy, &encryptErr, control)) {
                out->ok = true;
                out->route = Route::SenderKey;
                out->meta = copy;
                out->stagedPath = staged;
                return;
            }
            if (cancel.load() || senderMeta->localWrapNodeId.trimmed() == nodeId ||
                senderMeta->fallbackProvider == QLatin1String("none")) {
                out->err = encryptErr.isEmpty() ? QStringLiteral("receiver_fallback_encrypt_failed") : encryptErr;
                return;
            }
        }

        // A complete output of an earlier run.
        if (cipherAndSidecarExist(cipherPath)) {
            VyrnCryptoFileMeta journaled;
            if (adoptableSidecar(cipherPath, plainSha256, &journaled)) {
                out->ok = true;
                out->route = Route::Adopt;
                out->meta = journaled;
                return;
            }
            // Removed when the fresh output is put in place, not before the verdict.
            out->staleSidecar = true;
        }

        // Fresh encryption.
        VyrnBulkCryptoProvider bulk;
        if (!bulk.load(crypto, &out->err))
            return;
        VyrnLocalKeyStore keyStore(&bulk);
        VyrnFileCryptoService service(&bulk, &keyStore, &crypto);
        service.setContext(configNodeId, taskId, fileId);
        VyrnCryptoFileMeta meta;
        if (!service.encryptFile(plainPath, cipherPath, crypto.masterKeyPath, crypto.frameSize, &meta, &out->err,
                                 control))
            return;
        out->ok = true;
        out->route = Route::Fresh;
        out->meta = meta;
        out->stagedPath = staged;
    });
    return encryption;
}

bool VyrnTaskService::completeFinalFileEncryption(FinalFileEncryption* encryption, qint64 filePk,
                                                  const QString& plainPath, bool* adopted, QString* err)
{
    using Route = FinalFileEncryption::Route;
    if (adopted)
        *adopted = false;
    const FinalFileEncryption::Outcome& outcome = encryption->wait();
    // The plain file goes on the strength of the record, so the record is on the disk first. Its commit does not
    // wait for the disk itself (holding the write lock through a sync would keep the pool's other runs out of the
    // database meanwhile); the log sync after it, outside the lock, is shared with the runs beside this one that
    // store their records at the same moment.
    const auto storeRecord = [&] {
        {
            VyrnDeferredSync deferred(db);
            if (!encryption->recordsBeforeMeta) {
                if (!insertCryptoMeta(filePk, encryption->relPath, outcome.meta, err, true))
                    return false;
            } else {
                QSqlDatabase conn = db;
                if (!beginImmediateTransaction(conn, err, QStringLiteral("crypto_meta_tx_begin_failed"),
                                               VyrnWriteStep::kBeginAttempts))
                    return false;
                if (!encryption->recordsBeforeMeta(&encryption->recordsBeforeMetaErr)) {
                    setErr(err, encryption->recordsBeforeMetaErr);
                    conn.rollback();
                    return false;
                }
                if (!insertCryptoMeta(filePk, encryption->relPath, outcome.meta, err, true)) {
                    conn.rollback();
                    return false;
                }
                if (!conn.commit()) {
                    setErr(err, QStringLiteral("crypto_meta_tx_commit_failed:") + sqliteErrorText(conn.lastError()));
                    conn.rollback();
                    return false;
                }
                encryption->recordsBeforeMeta = {};
            }
        }
        if (!finalizeStepHookAllows("crypto_meta_committed")) {
            setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
            return false;
        }
        QString syncErr;
        if (vyrnSyncLogNow(db, &syncErr))
            return true;
        setErr(err, QStringLiteral("crypto_meta_sync_failed:") + syncErr);
        return false;
    };
    const QString& cipherPath = encryption->cipherPath;
    const QString sidecarPath = cryptoSidecarFilePath(cipherPath);
    if (outcome.staleSidecar)
        QFile::remove(sidecarPath);
    encryption->failedWriteErrno = 0;
    if (!outcome.ok) {
        encryption->failedWriteErrno = outcome.writeErrno;
        setErr(err, outcome.err);
        return false;
    }
    if (outcome.route != Route::Adopt && !encryption->checkedPlainSha256.isEmpty() &&
        outcome.meta.plainSha256 != encryption->checkedPlainSha256) {
        setErr(err, QStringLiteral("crypto_encrypt_failed"));
        return false;
    }
    switch (outcome.route) {
    case Route::SenderKey:
        if (!publishStagedFramedFile(outcome.stagedPath, cipherPath, err))
            return false;
        encryption->markPublished();
        if (!storeRecord() || !removePlaintextFile(plainPath, err))
            return false;
        if (adopted)
            *adopted = true;
        return true;
    case Route::Adopt:
        if (!storeRecord() || !removePlaintextFile(plainPath, err))
            return false;
        // A sidecar that outlives its row is harmless: the next run adopts the same output again.
        QFile::remove(sidecarPath);
        if (adopted)
            *adopted = true;
        return true;
    case Route::Fresh:
        break;
    }
    if (!publishStagedFramedFile(outcome.stagedPath, cipherPath, err))
        return false;
    encryption->markPublished();
    if (!finalizeStepHookAllows("before_sidecar")) {
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    if (!writeCryptoMetaSidecar(cipherPath, outcome.meta, err, &encryption->failedWriteErrno))
        return false;
    if (!storeRecord())
        return false;
    if (!finalizeStepHookAllows("crypto_meta_stored")) {
        setErr(err, QStringLiteral("finalize_interrupted_for_testing"));
        return false;
    }
    if (!removePlaintextFile(plainPath, err))
        return false;
    QFile::remove(sidecarPath);
    return true;
}

bool VyrnTaskService::ensureReceiverFallbackEnvelope(qint64 filePk, const QString& taskId, const QString& fileId,
                                                     VyrnCryptoFileMeta* metaOut, QString* relPathOut, QString* err)
{
    VyrnCryptoFileMeta meta;
    QString relPath;
    if (!loadCryptoMeta(filePk, &meta, &relPath, err))
        return false;
    const QString nodeId = config.nodeId;
    const QString providerNode = meta.providerNodeId.trimmed();
    const bool needed = meta.fallbackProvider != QLatin1String("none") && namesKeyService(meta) &&
                        !providerNode.isEmpty() && !nodeId.isEmpty() && providerNode != nodeId &&
                        meta.localWrapNodeId.trimmed() != nodeId;
    if (needed) {
        VyrnBulkCryptoProvider bulk;
        if (!bulk.load(config.crypto, err))
            return false;
        VyrnLocalKeyStore keyStore(&bulk);
        SecureBytes masterKey;
        if (!keyStore.loadOrCreateMasterKey(config.crypto.masterKeyPath, &masterKey, err))
            return false;
        VyrnKeyEnvelopeService envelopes(&bulk, &keyStore, &config.crypto);
        envelopes.setContext(config.nodeId, taskId, fileId);
        SecureBytes contentKey;
        QString unwrapErr;
        if (!envelopes.unwrapContentKey(masterKey, meta, &contentKey, &unwrapErr)) {
            const QString reason = unwrapErr.isEmpty() ? QStringLiteral("receiver_xqm_unavailable") : unwrapErr;
            // The marking is a record for operators; the call fails the same whether it is written or not.
            QSqlQuery mark(db);
            mark.prepare(QStringLiteral("UPDATE task_file_crypto SET provider_status='receiver_fallback_pending', "
                                        "fallback_reason=?, updated_at=? WHERE file_pk=?"));
            mark.addBindValue(cutText512(reason));
            mark.addBindValue(QDateTime::currentSecsSinceEpoch());
            mark.addBindValue(filePk);
            mark.exec();
            setErr(err, QStringLiteral("key_service_unavailable"));
            return false;
        }
        if (!envelopes.wrapLocalFallback(masterKey, contentKey, &meta, err))
            return false;
        meta.providerStatus = QStringLiteral("receiver_fallback_envelope");
        meta.fallbackReason.clear();
        if (meta.providerTaskId.isEmpty())
            meta.providerTaskId = taskId;
        if (meta.providerFileId.isEmpty())
            meta.providerFileId = fileId;
        if (!insertCryptoMeta(filePk, relPath, meta, err, true))
            return false;
    }
    if (metaOut)
        *metaOut = meta;
    if (relPathOut)
        *relPathOut = relPath;
    return true;
}
