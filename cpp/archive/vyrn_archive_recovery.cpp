// Rebuilding a plain archive source from a file's stored encrypted copy: the file's encryption metadata, a check
// that this server's crypto settings can decrypt at all, the decryption into a recovery path under the archive
// root and the proof by SHA-256. Reads task_file_crypto only; writes only the destination it is given, and removes
// it again on every failure after the decryption started.
#include "archive/vyrn_archive.h"

#include "archive/vyrn_archive_copy.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_content_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSqlError>

namespace
{

// Only NULL takes the fallback; a stored empty string stays empty.
QString textOr(const QVariant& value, const QString& fallback)
{
    return value.isNull() ? fallback : value.toString();
}

}  // namespace

// Cheap checks come first: the metadata row, the recorded digest, the cipher file and the
// configuration are all tested before the destination is touched. Then the file is decrypted and
// hashed from disk. sourcePathOut and sourceSha256Out must not be null; they are written only on
// success, so after a failure they still hold what the caller put there.
bool VyrnArchiveService::recoverArchiveSourceFromCipher(QSqlDatabase database, qint64 filePk, const QString& srcNode,
                                                        const QString& tenantKey, const QString& taskId,
                                                        const QString& fileId, const QString& destinationPath,
                                                        const QString& expectedPlainSha256, QString* sourcePathOut,
                                                        QString* sourceSha256Out, QString* err) const
{
    VyrnCryptoFileMeta meta;
    QString cipherRelPath;
    {
        // The inner block ends the statement before the long decryption, so no open read stays on
        // the connection meanwhile. The values are read by position and must follow the column
        // list.
        VyrnStatement q(database,
                        QStringLiteral("SELECT provider, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, "
                                       "cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, preferred_provider, "
                                       "actual_provider, fallback_provider, fallback_reason, provider_status, "
                                       "local_wrap_node_id, xqm_key_id, xqm_envelope_json, provider_node_id, "
                                       "provider_task_id, provider_file_id FROM task_file_crypto WHERE file_pk=? "
                                       "LIMIT 1"));
        if (!q.isPrepared() || (q->addBindValue(filePk), !q->exec()))
            return fail(err,
                        QStringLiteral("archive_recovery_crypto_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        if (!q->next())
            return fail(err, QStringLiteral("archive_recovery_crypto_missing"));
        meta.provider = q->value(0).toString();
        meta.mode = q->value(1).toString();
        meta.algorithm = q->value(2).toString();
        // A NULL frame size keeps the default of the metadata struct; toInt would turn it into 0.
        if (!q->value(3).isNull())
            meta.frameSize = q->value(3).toInt();
        cipherRelPath = q->value(4).toString();
        meta.plainSha256 = q->value(5).toString();
        meta.cipherSha256 = q->value(6).toString();
        meta.wrapIv = q->value(7).toByteArray();
        meta.wrappedKey = q->value(8).toByteArray();
        meta.wrappedKeyMac = q->value(9).toByteArray();
        // Rows with NULL here fall back to the provider column, which therefore has to be read
        // first: provider 'yvok' with both columns NULL gives 'yvok' for both.
        meta.preferredProvider = textOr(q->value(10), meta.provider);
        meta.actualProvider = textOr(q->value(11), meta.provider);
        meta.fallbackProvider = textOr(q->value(12), QStringLiteral("yvok"));
        meta.fallbackReason = textOr(q->value(13), QString());
        meta.providerStatus = textOr(q->value(14), QString());
        meta.localWrapNodeId = textOr(q->value(15), QString());
        meta.xqmKeyId = textOr(q->value(16), QString());
        QJsonParseError parsed;
        const QJsonDocument envelope =
            QJsonDocument::fromJson(textOr(q->value(17), QStringLiteral("{}")).toUtf8(), &parsed);
        // NULL was read as "{}"; text that does not parse, or is not an object, leaves the
        // envelope at its default and is not reported here.
        if (parsed.error == QJsonParseError::NoError && envelope.isObject())
            meta.xqmEnvelope = envelope.object();
        meta.providerNodeId = textOr(q->value(18), QString());
        meta.providerTaskId = textOr(q->value(19), QString());
        meta.providerFileId = textOr(q->value(20), QString());
    }

    // Compared only when both digests are known, which saves decrypting a file already recorded
    // with other content. The comparison is case-sensitive, so both must use the same hex case.
    if (!expectedPlainSha256.isEmpty() && !meta.plainSha256.isEmpty() && expectedPlainSha256 != meta.plainSha256)
        return fail(err, QStringLiteral("archive_recovery_hash_mismatch"));

    // The recorded path is relative to the data root; one that climbs out of it is not followed.
    const QString defaultCipherPath = taskCipherPath(config, srcNode, tenantKey, taskId, fileId);
    QString cipherPath = defaultCipherPath;
    // The recorded path is tried first. When it is empty, turned down or names no existing file,
    // the path built from the ids is used, and the test after this block covers whichever was
    // chosen.
    if (!cipherRelPath.isEmpty()) {
        const QString rel = normalizeRelativePath(cipherRelPath);
        if (!rel.isEmpty() && !rel.startsWith(QLatin1String("..")))
            cipherPath = QDir::cleanPath(config.dataRoot + QLatin1Char('/') + rel);
        if (!QFileInfo(cipherPath).isFile())
            cipherPath = defaultCipherPath;
    }
    if (!QFileInfo(cipherPath).isFile())
        return fail(err, QStringLiteral("archive_recovery_cipher_missing"));

    const CryptoConfig& crypto = config.crypto;
    // Two separate needs: the "yvok" bulk provider needs a library path, and every provider
    // setting except "xqmRequired" needs a master key path. So "xqmRequired" with an empty master
    // key path passes, provided the bulk part is satisfied.
    if ((crypto.bulkProvider == QLatin1String("yvok") && crypto.libPath.isEmpty()) ||
        (crypto.provider != QLatin1String("xqmRequired") && crypto.masterKeyPath.isEmpty()))
        return fail(err, QStringLiteral("archive_recovery_crypto_not_configured"));

    // The key store and the file service hold pointers to the objects declared before them, so
    // this order keeps those alive until the later ones are destroyed.
    VyrnBulkCryptoProvider bulk;
    QString stepErr;
    if (!bulk.load(crypto, &stepErr))
        return fail(err, stepErr);
    VyrnLocalKeyStore keyStore(&bulk);
    VyrnFileCryptoService files(&bulk, &keyStore, &crypto);
    files.setContext(config.nodeId, taskId, fileId);

    // The helper has already filled err, so it is not set again.
    if (!ensureArchiveParentDir(destinationPath, err))
        return false;
    // Clears what an earlier attempt left behind; usually there is nothing, so the result is
    // ignored. From here on the previous content of the destination is lost even if the decryption
    // fails.
    QFile::remove(destinationPath);
    if (!files.decryptFile(cipherPath, destinationPath, crypto.masterKeyPath, meta, &stepErr)) {
        // A partly written plain file must not stay where it could be taken for a complete source.
        QFile::remove(destinationPath);
        return fail(err, stepErr);
    }
    // Hashes the file as it lies on disk, not the digest recorded in the metadata; an empty result
    // means the file could not be hashed.
    const QString sha256 = archiveFileSha256Hex(destinationPath, &stepErr);
    if (sha256.isEmpty()) {
        QFile::remove(destinationPath);
        return fail(err, stepErr);
    }
    // Without an expected digest nothing is compared here, and the caller simply receives the
    // computed one.
    if (!expectedPlainSha256.isEmpty() && expectedPlainSha256 != sha256) {
        QFile::remove(destinationPath);
        return fail(err, QStringLiteral("archive_recovery_hash_mismatch"));
    }
    *sourcePathOut = destinationPath;
    *sourceSha256Out = sha256;
    return true;
}
