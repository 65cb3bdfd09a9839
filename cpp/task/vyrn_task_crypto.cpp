/*
 * Writes the crypto record of a task file into task_file_crypto and reports records that involve
 * the key service to the audit log. Both write paths, the single insertCryptoMeta and the batched
 * insertReceivedCryptoMetas, take their values from putCryptoMeta and share the same SQL pieces,
 * so they store identical rows. The single path can also register the cipher file with the content
 * ledger, link it to the row and charge its bytes to the task's storage reservation, all inside
 * one savepoint. A separate step, run after a decryption, marks records whose key was unwrapped by
 * the fallback provider.
 */
#include "task/vyrn_task.h"
#include "core/vyrn_error_kit.h"
#include "task/vyrn_crypto_sidecar.h"
#include "task/vyrn_task_crypto.h"

#include "audit/vyrn_audit.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_row_statements.h"
#include "db/vyrn_savepoint.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QVariant>

namespace {

// Guards g_consumer, which one thread may replace while another is recording a file.
QMutex g_consumerMutex;
CryptoReservationConsumer g_consumer;

CryptoReservationConsumer reservationConsumer()
{
    // Returns a copy, so the caller runs the consumer after the lock is gone and a replacement
    // made meanwhile does not touch the running call.
    QMutexLocker lock(&g_consumerMutex);
    return g_consumer;
}

// Stored as given, but never as SQL NULL.
QString wholeText(const QString& text)
{
    // Qt binds a null QString as SQL NULL, while an empty but non-null one is stored as ''.
    return text.isNull() ? QStringLiteral("") : text;
}

// An empty field is an empty blob, never NULL.
QByteArray blobValue(const QByteArray& bytes)
{
    // QByteArray("", 0) is empty without being null; a default-constructed array would be bound as
    // NULL.
    return bytes.isEmpty() ? QByteArray("", 0) : bytes;
}

QString orFallback(const QString& text, const QString& fallback)
{
    return text.isEmpty() ? fallback : text;
}

// cipher_artifact_id is not among the values, so a binding made earlier survives an unbound upsert.
constexpr char kCryptoMetaInsert[] =
    "INSERT INTO task_file_crypto(file_pk, provider, preferred_provider, actual_provider, "
    "fallback_provider, fallback_reason, provider_status, mode, algorithm, frame_size, cipher_rel_path, "
    "plain_sha256, cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, local_wrap_node_id, xqm_key_id, "
    "xqm_envelope_json, provider_node_id, provider_task_id, provider_file_id, created_at, updated_at) VALUES";
// 22 placeholders, one for each put() in putCryptoMeta, then the two timestamps that SQLite fills
// in itself. A new column has to be added to the insert list, here, to the conflict clause and to
// putCryptoMeta at the same position.
constexpr char kCryptoMetaRow[] = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,"
                                  "CAST(strftime('%s','now') AS INTEGER),CAST(strftime('%s','now') AS INTEGER))";
// created_at is left out of the update, so a record written again keeps the time of its first
// insert and only updated_at moves.
constexpr char kCryptoMetaOnConflict[] =
    " ON CONFLICT(file_pk) DO UPDATE SET provider=excluded.provider, "
    "preferred_provider=excluded.preferred_provider, actual_provider=excluded.actual_provider, "
    "fallback_provider=excluded.fallback_provider, fallback_reason=excluded.fallback_reason, "
    "provider_status=excluded.provider_status, mode=excluded.mode, algorithm=excluded.algorithm, "
    "frame_size=excluded.frame_size, cipher_rel_path=excluded.cipher_rel_path, "
    "plain_sha256=excluded.plain_sha256, cipher_sha256=excluded.cipher_sha256, "
    "wrap_iv=excluded.wrap_iv, wrapped_key=excluded.wrapped_key, "
    "wrapped_key_mac=excluded.wrapped_key_mac, local_wrap_node_id=excluded.local_wrap_node_id, "
    "xqm_key_id=excluded.xqm_key_id, xqm_envelope_json=excluded.xqm_envelope_json, "
    "provider_node_id=excluded.provider_node_id, provider_task_id=excluded.provider_task_id, "
    "provider_file_id=excluded.provider_file_id, updated_at=excluded.updated_at";

// The upsert of `rows` records in one statement.
QString cryptoMetaUpsertText(int rows)
{
    QString text = QString::fromLatin1(kCryptoMetaInsert);
    for (int i = 0; i < rows; ++i) {
        // The comma goes before each row but the first: two rows give VALUES(...),(...) followed
        // by the conflict clause.
        if (i > 0)
            text += QLatin1Char(',');
        text += QLatin1String(kCryptoMetaRow);
    }
    return text + QLatin1String(kCryptoMetaOnConflict);
}

// Built on first use and kept, so recording single files does not assemble the text again.
const QString& cryptoMetaUpsert()
{
    static const QString text = cryptoMetaUpsertText(1);
    return text;
}

// The record's values in column order, each handed to put() as a qint64, a QString or a QByteArray.
template <typename Put>
void putCryptoMeta(const Put& put, qint64 filePk, const QString& cipherRelPath, const VyrnCryptoFileMeta& meta)
{
    put(filePk);
    put(cutText512(meta.provider));
    // Empty provider fields are filled in before storing. With provider "xqm-client" and the other
    // three empty, the row holds "xqm-client" as preferred and actual provider and "yvok" as
    // fallback provider.
    put(cutText512(orFallback(meta.preferredProvider, meta.provider)));
    put(cutText512(orFallback(meta.actualProvider, meta.provider)));
    put(cutText512(orFallback(meta.fallbackProvider, QStringLiteral("yvok"))));
    put(cutText512(meta.fallbackReason));
    put(cutText512(meta.providerStatus));
    put(cutText512(meta.mode));
    put(cutText512(meta.algorithm));
    put(qint64(meta.frameSize));
    put(wholeText(cipherRelPath));
    put(wholeText(meta.plainSha256));
    put(wholeText(meta.cipherSha256));
    put(blobValue(meta.wrapIv));
    put(blobValue(meta.wrappedKey));
    put(blobValue(meta.wrappedKeyMac));
    put(cutText512(meta.localWrapNodeId));
    put(cutText512(meta.xqmKeyId));
    // The envelope is stored as compact JSON text; an empty object becomes "{}", so this column is
    // never NULL either.
    put(QString::fromUtf8(QJsonDocument(meta.xqmEnvelope).toJson(QJsonDocument::Compact)));
    put(cutText512(meta.providerNodeId));
    put(cutText512(meta.providerTaskId));
    put(cutText512(meta.providerFileId));
}

void bindCryptoMeta(QSqlQuery& q, qint64 filePk, const QString& cipherRelPath, const VyrnCryptoFileMeta& meta)
{
    // addBindValue binds by position, so the order of the put() calls alone decides which column
    // gets which value.
    putCryptoMeta([&q](const auto& value) { q.addBindValue(value); }, filePk, cipherRelPath, meta);
}

// Opening, rolling back and releasing must all use this same name, or the rollback would miss the
// savepoint that was opened.
const QString kSavepointName = QStringLiteral("crypto_meta_artifact");
const QString kKeyService = QStringLiteral("xqm-client");

// The audit event of a record that involves the key service, after the record is written.
void writeKeyServiceAudit(const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk,
                          const VyrnCryptoFileMeta& meta)
{
    // Either field is enough: a record that names the key service as provider but was handled by
    // another one is still reported.
    if (meta.provider != kKeyService && meta.actualProvider != kKeyService)
        return;
    {
        // Both statuses make it a fallback event, but only "receiver_fallback_pending" raises the
        // severity to warning.
        const bool fallback = meta.providerStatus == QLatin1String("fallback") ||
                              meta.providerStatus == QLatin1String("receiver_fallback_pending");
        AuditEvent event;
        event.eventType = fallback ? QStringLiteral("xqm.crypto.fallback") : QStringLiteral("xqm.crypto.envelope");
        event.severity = meta.providerStatus == QLatin1String("receiver_fallback_pending") ? QStringLiteral("warning")
                                                                                           : QStringLiteral("info");
        event.nodeId = config.nodeId;
        event.taskId = meta.providerTaskId;
        event.fileId = meta.providerFileId;
        event.status = meta.providerStatus;
        event.errorCode = meta.fallbackReason;
        // The details carry the fields as given in meta, without the defaults of putCryptoMeta: an
        // empty actualProvider is empty here although the row holds the provider's name.
        event.details.insert(QStringLiteral("actualProvider"), meta.actualProvider);
        event.details.insert(QStringLiteral("fallbackProvider"), meta.fallbackProvider);
        event.details.insert(QStringLiteral("fallbackReason"), meta.fallbackReason);
        event.details.insert(QStringLiteral("providerNodeId"), meta.providerNodeId);
        event.details.insert(QStringLiteral("providerTaskId"), meta.providerTaskId);
        event.details.insert(QStringLiteral("providerFileId"), meta.providerFileId);
        event.details.insert(QStringLiteral("localWrapNodeId"), meta.localWrapNodeId);
        // Audit readers (auditors, exports, supervision copies) must never see a key identifier.
        event.details.insert(QStringLiteral("keyIDSha256"), keyIdSha256Hex(meta.xqmKeyId));
        VyrnAuditService audit(config, db);
        QString auditErr;
        // A failed audit write is only logged; the crypto record stands and the caller still sees
        // success.
        if (!audit.writeEvent(event, &auditErr))
            qWarning("crypto meta audit failed file=%lld err=%s", static_cast<long long>(filePk),
                     qUtf8Printable(auditErr));
    }
}

// Undoes everything since the savepoint; results are ignored since the caller already has its error.
void endCryptoMetaSavepoint(QSqlDatabase db)
{
    vyrnRollbackToSavepoint(db, kSavepointName);
}

} // namespace

void setCryptoReservationConsumerForTesting(CryptoReservationConsumer consumer)
{
    QMutexLocker lock(&g_consumerMutex);
    g_consumer = std::move(consumer);
}

bool VyrnTaskService::loadCryptoMeta(qint64 filePk, VyrnCryptoFileMeta* meta, QString* cipherRelPath,
                                     QString* err) const
{
    bool found = false;
    if (!queryCryptoMeta(filePk, meta, cipherRelPath, &found, err))
        return false;
    // Keeps a failed query apart from a file without a record: the first returns the query's own
    // error, the second crypto_meta_not_found.
    if (!found) {
        setErr(err, QStringLiteral("crypto_meta_not_found"));
        return false;
    }
    return true;
}

// The whole body is handed to the busy-retry helper, so each failing path past the savepoint
// undoes its work first and a repeated run starts from the same state. With bindArtifact false
// only the upsert runs, and the cipher file need not exist on disk.
bool VyrnTaskService::insertCryptoMeta(qint64 filePk, const QString& cipherRelPath, const VyrnCryptoFileMeta& meta,
                                       QString* err, bool bindArtifact)
{
    const auto body = [&](QString* stepErr) -> bool {
        {
            QSqlError spError;
            // Returns directly rather than through fail(), since there is no savepoint to roll
            // back yet.
            if (!vyrnWriteSavepoint(db, kSavepointName, &spError)) {
                setErr(stepErr, QStringLiteral("crypto_meta_savepoint_failed:%1").arg(spError.text()));
                return false;
            }
        }
        // The message is built as an argument, before this body runs, so it holds the error of the
        // failed step and not that of the rollback.
        const auto fail = [&](const QString& text) {
            endCryptoMetaSavepoint(db);
            setErr(stepErr, text);
            return false;
        };
        {
            VyrnStatement q(db, cryptoMetaUpsert());
            bindCryptoMeta(q.query(), filePk, cipherRelPath, meta);
            if (!q.isPrepared() || !q->exec())
                return fail(QStringLiteral("crypto_meta_upsert_failed:%1").arg(q->lastError().text()));
        }
        if (bindArtifact) {
            qint64 earlierSize = 0;
            QString reservationId;
            {
                // Read before upsertArtifact records the new size, because the growth below is
                // measured against the old one. The LEFT JOIN keeps the file's row when it has no
                // live cipher artifact, giving size 0; with several, the newest id counts.
                VyrnStatement q(db, QStringLiteral(
                    "SELECT COALESCE(ca.physical_size, 0), COALESCE(t.storage_reservation_id, '') FROM task_file tf "
                    "JOIN task t ON t.id=tf.task_pk LEFT JOIN content_artifact ca ON ca.file_pk=tf.id "
                    "AND ca.artifact_type='cipher' AND ca.state<>'deleted' WHERE tf.id=? ORDER BY ca.id DESC "
                    "LIMIT 1"));
                q->addBindValue(filePk);
                if (!q.isPrepared() || !q->exec())
                    return fail(QStringLiteral("crypto_artifact_lookup_failed:%1").arg(q->lastError().text()));
                // No row means that the file or its task is gone, not that an artifact is lacking.
                if (!q->next())
                    return fail(QStringLiteral("crypto_task_file_missing"));
                earlierSize = q->value(0).toLongLong();
                reservationId = q->value(1).toString();
            }
            // A relative path is taken under the data root: root "/data" and "n1/a.bin" give
            // "/data/n1/a.bin". The ledger and the row still get the path as it was passed in.
            const QString absolute = QDir::isRelativePath(cipherRelPath)
                                         ? QDir::cleanPath(config.dataRoot + QLatin1Char('/') + cipherRelPath)
                                         : cipherRelPath;
            const QFileInfo cipher(absolute);
            // A missing file, a directory and an empty file all end up as 0 and are refused, so
            // the ledger never gets a "verified" cipher artifact without bytes from here.
            const qint64 size = cipher.isFile() ? cipher.size() : 0;
            if (size < 1)
                return fail(QStringLiteral("crypto_cipher_output_missing"));

            qint64 artifactId = 0;
            QString ledgerErr;
            VyrnContentLedgerService ledger(config, db);
            // Has to come before the UPDATE below, which stores the artifactId it fills in.
            if (!ledger.upsertArtifact(filePk, QStringLiteral("cipher"), cipherRelPath, QString(),
                                       QStringLiteral("data"), size, meta.cipherSha256, QStringLiteral("verified"),
                                       QStringLiteral("durable"), false, &artifactId, &ledgerErr))
                return fail(ledgerErr);
            {
                VyrnStatement q(db, QStringLiteral(
                    "UPDATE task_file_crypto SET cipher_artifact_id=?, updated_at=? WHERE file_pk=?"));
                // A ledger without an id for the artifact leaves the row unbound rather than pointing nowhere.
                q->addBindValue(artifactId > 0 ? QVariant(artifactId) : QVariant(QMetaType(QMetaType::LongLong)));
                q->addBindValue(QDateTime::currentSecsSinceEpoch());
                q->addBindValue(filePk);
                if (!q.isPrepared() || !q->exec())
                    return fail(QStringLiteral("crypto_artifact_bind_failed:%1").arg(q->lastError().text()));
            }
            // Only added bytes are charged. A cipher that grew from 1000 to 1500 bytes consumes
            // 500; recording the same file again gives 0 and consumes nothing, and a smaller file
            // gives a negative growth that returns nothing to the reservation.
            const qint64 growth = size - earlierSize;
            if (growth >= 1 && storageAdmissionEnabled(config)) {
                QString consumeErr;
                bool consumed = false;
                if (const CryptoReservationConsumer hook = reservationConsumer()) {
                    consumed = hook(reservationId, QStringLiteral("data"), growth, &consumeErr);
                } else {
                    VyrnStorageControlService storage(config, db);
                    consumed = storage.consumeReservation(reservationId, QStringLiteral("data"), growth, &consumeErr);
                }
                // A refused reservation undoes the row, the artifact and the link together, so no
                // record remains for bytes that were not granted.
                if (!consumed)
                    return fail(consumeErr);
            }
        }
        {
            QSqlError relError;
            // Nothing counts as written until the release succeeds; if it fails, the savepoint is
            // rolled back like after any other step.
            if (!vyrnReleaseSavepoint(db, kSavepointName, &relError))
                return fail(QStringLiteral("crypto_meta_savepoint_commit_failed:%1").arg(relError.text()));
        }
        return true;
    };
    if (!retryOnSqliteBusy(QStringLiteral("crypto_meta_upsert_failed"), body, err, 0))
        return false;

    // Kept outside the retried body, so a repeated run does not report twice and a failed record
    // reports nothing.
    writeKeyServiceAudit(config, db, filePk, meta);
    return true;
}

// Each record's meta must be non-null and stay alive until the return: it is read for the binding
// and again for the audit.
bool insertReceivedCryptoMetas(const VyrnConfig& config, const QSqlDatabase& db,
                               const QList<ReceivedCryptoMeta>& records, QString* err)
{
    // No savepoint around them: a single statement changes all or nothing, and the caller rolls back the rest.
    // Bound straight to SQLite: a request of many files binds thousands of values here, inside its write lock.
    static const VyrnRowStatements upserts(kCryptoMetaInsert, kCryptoMetaRow, kCryptoMetaOnConflict);
    QSqlError failure;
    if (!upserts.write(
            db, records.size(), false,
            [&records](VyrnPointRead& q, int position, qsizetype i) {
                // SQLite numbers parameters from 1, hence the increment before each bind. Starting
                // from 0, a row fills parameters 1 to 22 and 22 is returned; a second row in the
                // same statement continues at 23.
                const auto put = [&q, &position](const auto& value) { q.bind(++position, value); };
                putCryptoMeta(put, records.at(i).filePk, records.at(i).cipherRelPath, *records.at(i).meta);
                return position;
            },
            [](qsizetype, qsizetype) {}, &failure)) {
        setErr(err, QStringLiteral("crypto_meta_upsert_failed:%1").arg(failure.text()));
        return false;
    }
    // Runs only once all rows are in, so a failed batch leaves no events for its first files.
    for (const ReceivedCryptoMeta& r : records)
        writeKeyServiceAudit(config, db, r.filePk, *r.meta);
    return true;
}

// Must follow the decryption on the same crypto object, since it reads that object's last unwrap
// result; the decrypt worker calls it once the plain copy is readable. It returns nothing, so a
// problem here does not fail the decryption.
void VyrnTaskService::recordReceiverCryptoFallback(QSqlDatabase connection, qint64 filePk, qint64 tenantId,
                                                   const QString& taskId, const QString& fileId,
                                                   const VyrnCryptoFileMeta& meta, const VyrnFileCryptoService& crypto)
{
    if (meta.actualProvider != kKeyService && meta.provider != kKeyService)
        return;
    // Both are required: the fallback provider did the unwrap and there is a reason for it. A
    // plain "yvok" unwrap without a reason is not a fallback.
    if (crypto.lastUnwrapProvider() != QLatin1String("yvok") || crypto.lastFallbackReason().isEmpty())
        return;
    // Cut once to 256 characters, so the row and the audit event carry the same text.
    const QString reason = crypto.lastFallbackReason().left(256);
    {
        VyrnStatement q(connection, QStringLiteral(
            "UPDATE task_file_crypto SET provider_status='receiver_fallback', fallback_reason=?, updated_at=? "
            "WHERE file_pk=?"));
        q->addBindValue(reason);
        q->addBindValue(QDateTime::currentSecsSinceEpoch());
        q->addBindValue(filePk);
        // A failed update is logged and the audit event is still attempted.
        if (!q.isPrepared() || !q->exec())
            qWarning("receiver crypto fallback record failed file=%lld err=%s", static_cast<long long>(filePk),
                     qUtf8Printable(q->lastError().text()));
    }
    AuditEvent event;
    {
        VyrnStatement t(connection, QStringLiteral(
            "SELECT corp_id, src_node, dst_node FROM task WHERE tenant_id=? AND task_id=? LIMIT 1"));
        t->addBindValue(tenantId);
        t->addBindValue(taskId);
        // Without the task row there is no corporation or node to name, so the event is dropped
        // while the status update above stays.
        if (!t.isPrepared() || !t->exec() || !t->next())
            return;
        event.corpId = t->value(0).toString();
        event.srcNode = t->value(1).toString();
        event.dstNode = t->value(2).toString();
    }
    event.eventType = QStringLiteral("xqm.crypto.fallback");
    event.severity = QStringLiteral("warning");
    event.tenantId = tenantId;
    event.nodeId = config.nodeId;
    event.taskId = taskId;
    event.fileId = fileId;
    event.status = QStringLiteral("receiver_fallback");
    event.errorCode = reason;
    // Fixed names, not the fields of meta: the event reads the same whether the key service was
    // the record's provider or its actual provider.
    event.details.insert(QStringLiteral("actualProvider"), kKeyService);
    event.details.insert(QStringLiteral("fallbackProvider"), QStringLiteral("yvok"));
    event.details.insert(QStringLiteral("fallbackReason"), reason);
    event.details.insert(QStringLiteral("keyIDSha256"), keyIdSha256Hex(meta.xqmKeyId));
    event.details.insert(QStringLiteral("localWrapNodeId"), meta.localWrapNodeId);
    auditBestEffort(config, event);
}
