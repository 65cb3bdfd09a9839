/*
 * Works out whether a task file can be downloaded now and what state to report if it cannot.
 * Preparation starts with a content version, a hash over the file row, the crypto row and the
 * measured size of the stored content. A file without a crypto provider is then answered from its
 * stored final. For an encrypted one, prepareDownloadStream checks the cipher file and streams
 * from it, while prepareDownloadPlain leases a decrypted copy or drives a shared decrypt job. The
 * version is part of the copy lookup, the lease owner and the job key, so changed content never
 * reuses older results.
 */
#include "task/vyrn_content_version_text.h"
#include "core/vyrn_error_kit.h"
#include "task/vyrn_crypto_row.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_framed_range_reader.h"
#include "task/vyrn_task.h"
#include "task/vyrn_task_finalize.h"

#include "core/vyrn_sha256.h"
#include "core/vyrn_storage_error.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_yvok_file.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "jobs/vyrn_job_service.h"
#include "storage/vyrn_content_ledger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlError>

#include <array>
#include <cstddef>
#include <optional>

#include <sys/stat.h>

namespace {

// The comparison must be exact, because contentVersionKey hands out a cached key on the strength
// of it: a difference missed here would give changed content its old version. The asserted size
// stands for eleven members: four integers, six strings and one flag with its padding.
bool sameVersionFields(const VyrnTaskContentVersionFields& a, const VyrnTaskContentVersionFields& b)
{
    // Every member of the document: a member added to the fields must be added here too.
    static_assert(sizeof(VyrnTaskContentVersionFields) == 4 * sizeof(qint64) + 6 * sizeof(QString) + 8,
                  "compare every content version field");
    return a.filePk == b.filePk && a.size == b.size && a.crypto == b.crypto && a.frameSize == b.frameSize &&
           a.contentPathSize == b.contentPathSize && a.fileId == b.fileId && a.fileSha256 == b.fileSha256 &&
           a.cipherRelPath == b.cipherRelPath && a.plainSha256 == b.plainSha256 && a.cipherSha256 == b.cipherSha256 &&
           a.algorithm == b.algorithm;
}

// The content version key of the fields. The key is a function of the fields alone, and a polled file asks for
// the same fields again and again: the last few keys this thread computed are kept with their fields.
QString contentVersionKey(const VyrnTaskContentVersionFields& fields)
{
    // A slot whose key is empty has not been filled yet; the lookup skips it, so
    // default-constructed fields can never match a real request.
    struct Recent {
        VyrnTaskContentVersionFields fields;
        QString key;
    };
    // Each thread has its own eight slots and its own write position, so the cache needs no lock
    // and nothing has to be invalidated: equal fields always give the same key.
    thread_local std::array<Recent, 8> recent;
    thread_local std::size_t next = 0;
    for (const Recent& r : recent) {
        if (!r.key.isEmpty() && sameVersionFields(r.fields, fields))
            return r.key;
    }
    const QString key = QString::fromLatin1(vyrnSha256Hex(taskFileContentVersionText(fields)));
    // Slots are overwritten in the order they were filled, and a hit does not move an entry. With
    // eight slots, the ninth distinct set of fields replaces the first, because next goes from 7
    // back to 0.
    recent[next] = Recent{fields, key};
    next = (next + 1) % recent.size();
    return key;
}

const QString kDecryptedPlain = QStringLiteral("decrypted_plain");

// Both statements that retire the ready copies of a file's other versions; the first finds them by their ready
// status, so it runs first.
const char kRetireOtherArtifacts[] =
    "UPDATE content_artifact SET state='reclaimable', "
    "manifest_state=CASE WHEN manifest_state IN ('unknown','building') THEN 'abandoned' ELSE manifest_state END, "
    "version=version+1, updated_at=CAST(strftime('%s','now') AS INTEGER) "
    "WHERE id IN (SELECT content_artifact_id FROM prepared_file_artifact WHERE file_pk=? "
    "AND artifact_type='decrypted_plain' AND status='ready' AND content_version<>? "
    "AND content_artifact_id IS NOT NULL) AND state NOT IN ('deleted','deleting')";
// Takes the same two values in the same order as the statement above, file key and then the
// version to keep, which is why runRetireStatement can bind both. It moves the rows out of
// 'ready', the very status the other statement's subquery looks for.
const char kRetireOtherCopies[] =
    "UPDATE prepared_file_artifact SET status='stale', updated_at=CAST(strftime('%s','now') AS INTEGER) "
    "WHERE file_pk=? AND artifact_type='decrypted_plain' AND status='ready' AND content_version<>?";

// Puts a decrypt job back to the queue with a full set of attempts; keeps last_error, result_json, started_at
// and max_attempts. The condition names the status it must still be in.
bool requeueDecryptJob(QSqlDatabase db, const QString& jobId, const QString& contentVersion, const QString& reason,
                       bool fromDead, const char* failedCode, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The job id alone is not enough for a match: version and status are tested in the same
    // statement. If another caller has moved the job on in the meantime, no row changes and the
    // function still returns true. The claim columns are cleared so that the queued job belongs to
    // no worker, and next_run_at is the current time, so it is due at once.
    VyrnStatement q(db, QStringLiteral(
        "UPDATE backend_job SET status='queued', progress_current=0, progress_total=0, "
        "progress_mode='indeterminate', phase='queued', reason_code=?, failure_retryable=1, attempt_count=0, "
        "claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, claim_expires_at=NULL, finished_at=NULL, "
        "next_run_at=?, updated_at=? WHERE job_id=? AND content_version=? AND ") +
        (fromDead ? QStringLiteral("status='dead' AND failure_retryable=1") : QStringLiteral("status='succeeded'")));
    q->addBindValue(reason);
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(jobId);
    q->addBindValue(contentVersion);
    // A failed prepare is tested before exec, so that its own error text ends up behind the
    // caller's code, in the form "code:detail".
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("%1:%2").arg(QLatin1String(failedCode), q->lastError().text()));
        return false;
    }
    return true;
}

// Runs one of the two retire statements. Matching no row counts as success, so it can be repeated
// after a partial run; only a failed prepare or exec returns false, with the caller's code in
// front of the database text.
bool runRetireStatement(QSqlDatabase db, const char* sql, qint64 filePk, const QString& version, const char* code,
                        QString* err)
{
    VyrnStatement q(db, QLatin1String(sql));
    q->addBindValue(filePk);
    q->addBindValue(version);
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("%1:%2").arg(QLatin1String(code), q->lastError().text()));
        return false;
    }
    return true;
}

// For error codes that may carry a detail after the code, such as the "code:detail" strings built
// in this file. The comparison is case-sensitive.
bool startsWithAny(const QString& text, std::initializer_list<const char*> prefixes)
{
    for (const char* p : prefixes) {
        if (text.startsWith(QLatin1String(p)))
            return true;
    }
    return false;
}

// For codes that come without any detail: the whole text must match, so "xqm_timeout:abc" would
// not equal "xqm_timeout".
bool equalsAny(const QString& text, std::initializer_list<const char*> values)
{
    for (const char* v : values) {
        if (text == QLatin1String(v))
            return true;
    }
    return false;
}

} // namespace

// Marks a state as finally failed. Terminal is set whatever retryable says, as the two answer
// different questions. Ready, paths and progress are left as they are, so the caller should not
// pass a state it has already filled as ready.
void failPreparationState(VyrnFilePreparationState* state, const QString& reasonCode, bool retryable)
{
    if (!state)
        return;
    state->state = QStringLiteral("failed");
    state->phase = QStringLiteral("failed");
    state->reasonCode = reasonCode;
    state->retryable = retryable;
    state->terminal = true;
}

QString downloadDecryptIdempotencyKey(qint64 tenantId, const QString& srcNode, const QString& taskId,
                                      const QString& fileId, const QString& contentVersion)
{
    // The content version is part of the key, so requests for the same content share one job while
    // changed content gets a job of its own. Tenant 7, node n1, task t1, file f1 and version v
    // give "download-decrypt:7:n1:t1:f1:v". All five values go in through one arg call, so a "%1"
    // inside a value is not substituted again.
    return QStringLiteral("download-decrypt:%1:%2:%3:%4:%5")
        .arg(QString::number(tenantId), srcNode, taskId, fileId, contentVersion);
}

bool preparationWaitsForStorage(const VyrnFilePreparationState& state, QString* code)
{
    // A wait for storage is a state that is still open: neither ready nor terminal, retryable, and
    // with a reason that counts as a storage error. A terminal failure is not a wait even when
    // storage caused it.
    if (state.ready || state.terminal || !state.retryable || !isStorageErrorCode(state.reasonCode))
        return false;
    // Drops any detail from the reason: "code:detail" becomes "code", and a reason without a colon
    // stays whole.
    const QString storageCode = state.reasonCode.section(QLatin1Char(':'), 0, 0);
    makeStorageError(storageCode, QStringLiteral("data"), state.workTotal, 0, true, kStorageWaitRetrySeconds);
    if (code)
        *code = storageCode;
    return true;
}

// Turns an internal error text into a reason code and a retryable flag. The first matching rule
// wins and several prefixes overlap, so the order of the checks is part of the result; a new rule
// has to go before any broader one that would also match.
VyrnPreparationErrorMapping mapDownloadPreparationError(const QString& error)
{
    // Space problems are looked for anywhere in the text and regardless of case, since the
    // system's message may follow another code. They come first so that
    // "crypto_plain_write_failed:No space left on device" is reported as insufficient storage and
    // not as a general I/O failure.
    const QString lower = error.toLower();
    static const QStringList spaceTexts{QStringLiteral("enospc"),          QStringLiteral("edquot"),
                                        QStringLiteral("no space left"),   QStringLiteral("not enough space"),
                                        QStringLiteral("disk full"),       QStringLiteral("disk quota exceeded"),
                                        QStringLiteral("磁盘空间不足"),    QStringLiteral("设备上没有空间")};
    for (const QString& t : spaceTexts) {
        if (lower.contains(t))
            return {QStringLiteral("download_preparation_storage_insufficient"), true};
    }
    // From here on the original text is compared, with its case, because these are program codes
    // and not system messages.
    const QString& e = error;
    if (startsWithAny(e, {"xqm_bad_", "xqm_field_too_long"}) || e == QLatin1String("xqm_wrap_missing_key_id"))
        return {QStringLiteral("crypto_metadata_invalid"), false};
    if (equalsAny(e, {"xqm_config_incomplete", "xqm_library_unavailable", "xqm_missing_symbol"}) ||
        e.startsWith(QLatin1String("xqm_load_failed")))
        return {QStringLiteral("crypto_provider_unavailable"), false};
    // These count as passing conditions of the key service, hence retryable, unlike the
    // configuration and library problems just above.
    if (e == QLatin1String("key_service_unavailable") ||
        e.startsWith(QLatin1String("receiver_fallback_envelope_missing")) ||
        equalsAny(e, {"xqm_call_in_flight", "xqm_circuit_open", "xqm_client_failed", "xqm_timeout",
                      "xqm_unavailable"}) ||
        startsWithAny(e, {"xqm_init_failed", "xqm_wrap_failed", "xqm_unwrap_failed", "receiver_xqm_"}))
        return {QStringLiteral("key_service_unavailable"), true};
    // Shares its reason code with the xqm library problems above but is retryable, so the two
    // cases cannot be merged.
    if (e.startsWith(QLatin1String("yvok_load_failed")) || e == QLatin1String("yvok_missing_symbol"))
        return {QStringLiteral("crypto_provider_unavailable"), true};
    if (equalsAny(e, {"backend_job_claim_invalid", "backend_job_progress_state_conflict", "crypto_progress_rejected"}))
        return {QStringLiteral("preparation_claim_lost"), true};
    // Has to stay ahead of the broad "crypto_frame_" and "crypto_plain_" prefixes below, which
    // would also match these codes and report a plain decrypt failure in place of an integrity
    // failure.
    if (e.startsWith(QLatin1String("crypto_frame_hmac_mismatch")) ||
        equalsAny(e, {"crypto_plain_sha256_mismatch", "crypto_plain_size_mismatch"}))
        return {QStringLiteral("crypto_integrity_failed"), false};
    if (equalsAny(e, {"crypto_bad_decrypt_file_request", "download_decrypt_payload_invalid",
                      "crypto_master_key_invalid"}) ||
        e.startsWith(QLatin1String("yvok_bad_")))
        return {QStringLiteral("crypto_metadata_invalid"), false};
    // File access failures are retryable. They are listed in full before the broad prefixes:
    // "crypto_plain_write_failed" also begins with "crypto_plain_" and would otherwise be reported
    // as a permanent decrypt failure.
    if (startsWithAny(e, {"crypto_master_key_open_failed", "crypto_master_key_dir_failed",
                          "crypto_master_key_create_failed", "crypto_master_key_write_failed",
                          "crypto_master_key_commit_failed", "crypto_cipher_open_failed", "crypto_plain_dir_failed",
                          "crypto_plain_open_failed", "crypto_plain_write_failed", "crypto_plain_close_failed"}))
        return {QStringLiteral("preparation_io_failed"), true};
    // Whatever is left under these prefixes is taken as a lasting problem with the content, so it
    // is not retryable.
    if (startsWithAny(e, {"crypto_cipher_", "crypto_plain_", "crypto_frame_", "crypto_magic_", "yvok_decrypt_",
                          "yvok_hmac_"}))
        return {QStringLiteral("crypto_decrypt_failed"), false};
    // An unknown text gets the same reason code but stays retryable, as nothing shows that the
    // failure is permanent.
    return {QStringLiteral("crypto_decrypt_failed"), true};
}

// ---------------------------------------------------------------------------------------------------------------
// Crypto metadata and the content version

bool VyrnTaskService::queryCryptoMeta(qint64 filePk, VyrnCryptoFileMeta* meta, QString* cipherRelPath, bool* found,
                                      QString* err) const
{
    // Reset before the query, so that a failed read does not leave an earlier answer in *found.
    if (found)
        *found = false;
    // readCryptoMetaRow reads this row by position from column 0, so the order of the columns is a
    // contract with it; adding or moving one here means changing the reader as well.
    VyrnPointRead q(db, "SELECT provider, mode, algorithm, frame_size, plain_sha256, cipher_sha256, wrap_iv, "
                        "wrapped_key, wrapped_key_mac, preferred_provider, actual_provider, fallback_provider, "
                        "fallback_reason, provider_status, local_wrap_node_id, xqm_key_id, xqm_envelope_json, "
                        "provider_node_id, provider_task_id, provider_file_id, cipher_rel_path FROM task_file_crypto "
                        "WHERE file_pk=? LIMIT 1");
    q.bind(1, filePk);
    const bool hasRow = q.next();
    // No row and a failed read both make next() return false, so the error is tested before the
    // missing row is believed.
    if (!q.isPrepared() || q.failed()) {
        setErr(err, QStringLiteral("crypto_meta_query_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // A file without a crypto row is a normal, successful answer. *meta and *cipherRelPath are not
    // touched then, so the caller must initialise them or look at *found.
    if (!hasRow)
        return true;
    if (found)
        *found = true;
    readCryptoMetaRow(q, 0, meta, cipherRelPath);
    return true;
}

namespace
{

// What a content version read found besides the key: the stored content file it measured and whether the file has
// a crypto row (then the content is the cipher file, else the plain final).
struct ContentVersionRead {
    bool crypto = false;
    QString contentPath;
    QString contentRelPath;       // the final's relative path when there is no crypto row
    qint64 contentPathSize = -1;  // -1 when the file does not exist
};

// With `known` the file row and the stored copies come from it, and only the crypto columns the version is made of
// (and the provider) are read.
bool readContentVersion(const VyrnTaskService& tasks, qint64 filePk, const QString& srcNode, qint64 tenantId,
                        const QString& taskId, const QString& fileId, QString* versionKey, VyrnCryptoFileMeta* meta,
                        QString* cipherRelPath, qint64* size, ContentVersionRead* read, QString* err,
                        const VyrnDownloadFileFacts* known)
{
    // The separate outputs are emptied before anything can fail, so an early return cannot leave
    // values of an earlier file in them. *read is filled at the end only and is valid only when
    // the function returns true.
    if (versionKey)
        versionKey->clear();
    if (meta)
        *meta = VyrnCryptoFileMeta();
    if (cipherRelPath)
        cipherRelPath->clear();
    if (size)
        *size = 0;
    const QSqlDatabase db = tasks.connection();
    const VyrnConfig& config = tasks.configuration();
    qint64 fileSize = 0;
    QString fileSha;
    if (known) {
        fileSize = known->size;
        fileSha = known->sha256;
    } else {
        // Both ids must belong to the same row; a file id that does not fit the primary key ends
        // as file_not_found. The server's hash is preferred, and the client's is used when the
        // server's is NULL or empty.
        VyrnPointRead q(db, "SELECT size, CASE WHEN COALESCE(sha256_server,'')<>'' THEN sha256_server "
                            "ELSE COALESCE(sha256_client,'') END FROM task_file WHERE id=? AND file_id=?");
        q.bind(1, filePk);
        q.bind(2, fileId);
        const bool found = q.next();
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("preparation_file_version_lookup_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (!found) {
            setErr(err, QStringLiteral("file_not_found"));
            return false;
        }
        fileSize = q.int64(0);
        fileSha = q.text(1);
    }
    VyrnCryptoFileMeta m;
    QString relCipher;
    bool hasCrypto = false;
    if (!known) {
        if (!tasks.queryCryptoMeta(filePk, &m, &relCipher, &hasCrypto, err))
            return false;
    } else {
        // Only these six columns are filled here, so the meta returned to a caller that passed
        // known facts has no key wrapping data. The values that go into the version must agree
        // with those of the full read, or the same content would get two different versions
        // depending on how it was asked for.
        VyrnPointRead q(db, "SELECT provider, algorithm, frame_size, plain_sha256, cipher_sha256, cipher_rel_path "
                            "FROM task_file_crypto WHERE file_pk=? LIMIT 1");
        q.bind(1, filePk);
        hasCrypto = q.next();
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("crypto_meta_query_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (hasCrypto) {
            m.provider = q.text(0);
            m.algorithm = q.text(1);
            // A NULL frame size leaves the default of VyrnCryptoFileMeta in place.
            if (!q.isNull(2))
                m.frameSize = int(q.int64(2));
            m.plainSha256 = q.text(3);
            m.cipherSha256 = q.text(4);
            relCipher = q.text(5);
        }
    }
    const QString tenant = tenantKey(tenantId);
    QString contentPath;
    QString contentRel;
    qint64 contentPathSize = -1;
    // Three cases are told apart. A null pointer means that nobody has looked for a stored copy
    // yet; a pointer to a copy that was not found means the search was done and came up empty; a
    // found copy is used as it is.
    const ContentArtifactResolution* copy = known ? (hasCrypto ? &known->cipherCopy : &known->finalCopy) : nullptr;
    if (copy && copy->found) {
        contentPath = copy->absolutePath;
        contentRel = copy->relativeUri;
        contentPathSize = copy->diskSize;  // stat-ed when it was resolved
    } else {
        // The path derived from the ids. It is the answer when the known facts hold no copy, and
        // otherwise the fallback handed to resolveFileContentPath.
        const QString legacyPath = hasCrypto ? taskCipherPath(config, srcNode, tenant, taskId, fileId)
                                             : taskFinalPath(config, srcNode, tenant, taskId, fileId);
        const QString legacyRel = hasCrypto ? QString() : taskFinalRelPath(srcNode, tenant, taskId, fileId);
        contentPath = legacyPath;
        contentRel = legacyRel;
        // The lookup is skipped when known facts were given, even if they found nothing, because
        // it has already been made for them.
        if (!copy &&
            !tasks.resolveFileContentPath(db, filePk, {hasCrypto ? QStringLiteral("cipher") : QStringLiteral("final")},
                                          legacyPath, legacyRel, &contentPath, &contentRel, nullptr, err))
            return false;
        // One stat: the size first, so that the existence comes from the same answer.
        const QFileInfo info(contentPath);
        const qint64 statSize = info.size();
        // A missing file is -1 and an empty one 0, so the two produce different versions and
        // callers can test for existence with a sign check.
        contentPathSize = info.exists() ? statSize : -1;
    }

    VyrnTaskContentVersionFields fields;
    fields.filePk = filePk;
    fields.fileId = fileId;
    fields.size = fileSize;
    fields.fileSha256 = fileSha;
    fields.crypto = hasCrypto;
    // Without a crypto row these fields keep their defaults, so an unencrypted file's version
    // depends on its ids, row size, hash and measured size alone.
    if (hasCrypto) {
        fields.cipherRelPath = relCipher;
        fields.plainSha256 = m.plainSha256;
        fields.cipherSha256 = m.cipherSha256;
        fields.algorithm = m.algorithm;
        fields.frameSize = m.frameSize;
    }
    // The measured size ties the version to what is on disk. If a 4096-byte file disappears, the
    // value goes from 4096 to -1 and the key changes although no database row did. A change of
    // content that keeps the size shows only through the recorded hashes.
    fields.contentPathSize = contentPathSize;
    if (versionKey)
        *versionKey = contentVersionKey(fields);
    if (meta && hasCrypto)
        *meta = m;
    if (cipherRelPath)
        *cipherRelPath = relCipher;
    if (size)
        *size = fileSize;
    if (read) {
        read->crypto = hasCrypto;
        read->contentPath = contentPath;
        read->contentRelPath = hasCrypto ? QString() : contentRel;
        read->contentPathSize = contentPathSize;
    }
    return true;
}

}  // namespace

namespace {

// A file stored without encryption (or with a crypto row naming no provider): its stored final, as found.
bool plainFinalOutcome(const VyrnTaskService& tasks, qint64 filePk, const QString& srcNode, qint64 tenantId,
                       const QString& taskId, const QString& fileId, qint64 fileSize, const ContentVersionRead& read,
                       VyrnFilePreparationState* state, QString* err, const VyrnDownloadFileFacts* known)
{
    const VyrnConfig& config = tasks.configuration();
    const QString tenant = tenantKey(tenantId);
    // Without a crypto row the version read has just resolved and measured the final itself.
    QString path = read.contentPath;
    QString rel = read.contentRelPath;
    bool exists = read.contentPathSize >= 0;
    // The row exists but names no provider, so the version read measured the cipher file. The
    // final has to be located separately here, again with the known copy first, then the derived
    // path, then a lookup.
    if (read.crypto) {
        if (known && known->finalCopy.found) {
            path = known->finalCopy.absolutePath;
            rel = known->finalCopy.relativeUri;
        } else if (known) {
            path = taskFinalPath(config, srcNode, tenant, taskId, fileId);
            rel = taskFinalRelPath(srcNode, tenant, taskId, fileId);
        } else if (!tasks.resolveFileContentPath(tasks.connection(), filePk, {QStringLiteral("final")},
                                                 taskFinalPath(config, srcNode, tenant, taskId, fileId),
                                                 taskFinalRelPath(srcNode, tenant, taskId, fileId), &path, &rel,
                                                 nullptr, err)) {
            return false;
        }
        exists = QFileInfo::exists(path);
    }
    // A missing final is an answer and not an error: the function returns true and the state says
    // failed. False is kept for a lookup that could not be carried out.
    state->ready = exists;
    if (state->ready) {
        state->state = state->phase = QStringLiteral("ready");
        state->progressMode = QStringLiteral("determinate");
        state->workDone = state->workTotal = fileSize;
    } else {
        state->state = state->phase = QStringLiteral("failed");
        state->progressMode = QStringLiteral("indeterminate");
        // Both flags are set: this attempt is over, but asking again later may find the file.
        state->retryable = state->terminal = true;
        state->reasonCode = QStringLiteral("file_content_unavailable");
    }
    state->plainPath = path;
    state->plainRelativePath = rel;
    return true;
}

}  // namespace

// Gives the version and its inputs without the details of the measured file, which only the
// preparation methods in this file need.
bool VyrnTaskService::fileContentVersion(qint64 filePk, const QString& srcNode, qint64 tenantId, const QString& taskId,
                                         const QString& fileId, QString* versionKey, VyrnCryptoFileMeta* meta,
                                         QString* cipherRelPath, qint64* size, QString* err,
                                         const VyrnDownloadFileFacts* known) const
{
    return readContentVersion(*this, filePk, srcNode, tenantId, taskId, fileId, versionKey, meta, cipherRelPath, size,
                              nullptr, err, known);
}

// Builds a check that can be run later, for instance after slow work on the content, to learn
// whether the file is still the one the work began with. It repeats the version read at the time
// of the call.
std::function<bool(QString*)> VyrnTaskService::contentVersionCheck(qint64 filePk, const QString& srcNode,
                                                                   qint64 tenantId, const QString& taskId,
                                                                   const QString& fileId, const QString& versionKey,
                                                                   qint64 size, const QString& plainSha256) const
{
    // The strings are captured by value and outlive the arguments, but the service is captured as
    // a bare pointer, so it must still exist when the check runs.
    return [this, filePk, srcNode, tenantId, taskId, fileId, versionKey, size, plainSha256](QString* err) {
        QString key;
        VyrnCryptoFileMeta meta;
        qint64 currentSize = 0;
        QString failure;
        if (!fileContentVersion(filePk, srcNode, tenantId, taskId, fileId, &key, &meta, nullptr,
                                        &currentSize, &failure)) {
            setErr(err, failure);
            return false;
        }
        // A failed read passes on its own error, while a successful read with other values gives
        // the stale code, so the caller can tell the two apart. Without a crypto row the current
        // plain hash is the default of the meta struct, and the expected one must equal it.
        if (key != versionKey || currentSize != size || meta.plainSha256 != plainSha256) {
            setErr(err, QStringLiteral("prepared_artifact_version_stale"));
            return false;
        }
        return true;
    };
}

// ---------------------------------------------------------------------------------------------------------------
// Preparation

namespace {

// One preparation of an encrypted file's plain copy: the file, the content version it is for and the key of the
// shared decrypt job of that version.
struct PlainPreparation {
    qint64 filePk;
    // This string, corpId, taskId and fileId refer to the caller's arguments, so the object must
    // not outlive the call that built it. The version and the job key are its own copies.
    const QString& srcNode;
    qint64 tenantId;
    const QString& corpId;
    const QString& taskId;
    const QString& fileId;
    qint64 fileSize;
    QString version;
    QString jobKey;
};

// Copies of other versions are no longer current and are retired (their rows are not this version's, so the copy
// found stays as it is).
bool retireOtherVersions(QSqlDatabase db, qint64 filePk, const QString& version, QString* err)
{
    VyrnReadSnapshot::endOn(db);
    const QString label = QStringLiteral("prepared_content_version_invalidate_failed");
    // The artifacts go first because they are found through copies that are still 'ready'. If the
    // second statement then fails, those copies keep that status, and the next run finds and
    // handles them again.
    if (!retryOnSqliteBusy(label, [&](QString* e) {
            return runRetireStatement(db, kRetireOtherArtifacts, filePk, version,
                                      "prepared_content_version_invalidate_failed", e);
        }, err, 0))
        return false;
    return retryOnSqliteBusy(label, [&](QString* e) {
            return runRetireStatement(db, kRetireOtherCopies, filePk, version,
                                      "prepared_artifact_version_invalidate_failed", e);
        }, err, 0);
}

// The ready copy when it is on disk as recorded: leased for the download and answered ready. Nothing when it is not
// usable, so that it is marked stale and prepared again.
std::optional<bool> serveReadyCopy(const VyrnConfig& config, QSqlDatabase db, VyrnJobService& jobs,
                                   const PlainPreparation& prep, const VyrnPreparedFileArtifact& copy,
                                   const VyrnCryptoFileMeta& meta, qint64 leaseDeadlineMs,
                                   VyrnFilePreparationState* state, QString* err)
{
    QString rel = copy.relativePath;
    // QDir::filePath returns an absolute path unchanged, so with its leading slash "/a/b" would
    // bypass the data root; without it the path becomes "a/b" below that root.
    if (rel.startsWith(QLatin1Char('/')))
        rel.remove(0, 1);
    const QString path = QDir(config.dataRoot).filePath(rel);
    // One stat answers whether it is there, a regular file, of its recorded size, and which mode bits it has.
    struct stat st = {};
    // The tests stop at the first failure, and the permission grant is last so that it touches a
    // file only once the others have passed. The hash test compares the recorded value with the
    // one in the crypto row; the file itself is not hashed again.
    const bool usable = ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
                        qint64(st.st_size) == copy.size && copy.sha256 == meta.plainSha256 &&
                        grantFileReadPermissions(path, unsigned(st.st_mode), nullptr);
    // An empty result sends the caller on to prepare the copy again, whereas false ends the
    // request with an error and true means it was served.
    if (!usable)
        return std::nullopt;
    // A lease needs both ids. The file itself is fine at this point, so this is reported as an
    // error and does not cause another decryption.
    if (copy.contentArtifactId < 1 || copy.contentObjectId < 1) {
        setErr(err, QStringLiteral("storage_metadata_unavailable"));
        return false;
    }
    VyrnContentLedgerService ledger(config, db);
    // Names the lease after file and version: file 42 gives "42:" followed by the version key.
    const QString ownerKey = QStringLiteral("%1:%2").arg(prep.filePk).arg(prep.version);
    QString leaseErr;
    // acquireLease signals success with a non-empty result, which is turned into the bool that the
    // retry helper expects. Ready is set only after the lease is held, so a copy is not offered
    // without one.
    const bool leased = retryOnSqliteBusy(QStringLiteral("processing_lease_acquire_failed"), [&](QString* e) {
        return !ledger.acquireLease(copy.contentObjectId, copy.contentArtifactId, prep.tenantId, prep.corpId,
                                    QStringLiteral("download"), QStringLiteral("prepared_ready"), ownerKey,
                                    900, e).isEmpty();
    }, &leaseErr, leaseDeadlineMs);
    if (!leased) {
        setErr(err, leaseErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : leaseErr);
        return false;
    }
    state->ready = true;
    state->state = state->phase = QStringLiteral("ready");
    state->progressMode = QStringLiteral("determinate");
    VyrnBackendJobProgress progress;
    // The job is read only for its id and progress figures, yet a failed read still fails the
    // call. The state already says ready by then, so the return value has to be checked before the
    // state is used.
    if (!jobs.readJobProgress(QStringLiteral("tenant"), decryptOnDownloadJobType(), prep.tenantId, prep.jobKey,
                              &progress, err))
        return false;
    state->sharedJobId = progress.jobId;
    // Figures missing from the job are replaced so that a ready file shows as complete: with 0 of
    // 0 recorded and a copy of 1000 bytes, the result is 1000 of 1000.
    state->workDone = progress.progressCurrent > 0 ? progress.progressCurrent : copy.size;
    state->workTotal = progress.progressTotal > 0 ? progress.progressTotal : state->workDone;
    state->plainPath = path;
    // Keeps the path as recorded, including a leading slash if it has one; only the absolute path
    // was built from the shortened form.
    state->plainRelativePath = copy.relativePath;
    state->contentObjectId = copy.contentObjectId;
    state->contentArtifactId = copy.contentArtifactId;
    return true;
}

// The shared decrypt job of the version: queued when there is none, queued again when it succeeded (its copy is
// gone) or died retryably and a retry is asked for. Its progress as it then stands in *progress.
bool ensureDecryptJob(QSqlDatabase db, VyrnJobService& jobs, const PlainPreparation& prep, bool allowRetry,
                      VyrnBackendJobProgress* progress, QString* err)
{
    if (!jobs.readJobProgress(QStringLiteral("tenant"), decryptOnDownloadJobType(), prep.tenantId, prep.jobKey,
                              progress, err))
        return false;
    // Repeats in memory what requeueDecryptJob writes to the row, which saves a second read. The
    // two must be changed together, or the reported state will differ from the stored job.
    auto countAsRequeued = [progress](const QString& reason) {
        progress->status = QStringLiteral("queued");
        progress->progressMode = QStringLiteral("indeterminate");
        progress->phase = QStringLiteral("queued");
        progress->reasonCode = reason;
        progress->progressCurrent = progress->progressTotal = 0;
    };
    // An empty job id is how the read reports that no job exists under this key; it is not an
    // error.
    if (progress->jobId.isEmpty()) {
        VyrnReadSnapshot::endOn(db);
        // The 64-bit numbers are written as strings, so that a reader that handles JSON numbers as
        // doubles cannot round those above 2^53.
        QJsonObject payload{{QStringLiteral("filePk"), QString::number(prep.filePk)},
                            {QStringLiteral("srcNode"), prep.srcNode},
                            {QStringLiteral("tenantId"), QString::number(prep.tenantId)},
                            {QStringLiteral("corpId"), prep.corpId},
                            {QStringLiteral("taskId"), prep.taskId},
                            {QStringLiteral("fileId"), prep.fileId},
                            {QStringLiteral("fileSize"), QString::number(prep.fileSize)},
                            {QStringLiteral("contentVersion"), prep.version}};
        if (!jobs.enqueueJob(QStringLiteral("tenant"), decryptOnDownloadJobType(), prep.tenantId, prep.corpId,
                             prep.jobKey, QDateTime::currentSecsSinceEpoch(), 3,
                             QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)),
                             QStringLiteral("task_file"), QStringLiteral("%1:%2").arg(prep.taskId, prep.fileId),
                             prep.version, err))
            return false;
        // Reads the job back under its key, so that the caller gets the stored id and status and
        // not assumed ones.
        return jobs.readJobProgress(QStringLiteral("tenant"), decryptOnDownloadJobType(), prep.tenantId,
                                    prep.jobKey, progress, err);
    }
    // This function is reached only after no usable copy was found, so a succeeded job means that
    // its result is gone and the work has to be done again. That needs no retry request from the
    // caller.
    if (progress->status == QLatin1String("succeeded")) {
        const QString reason = QStringLiteral("prepared_artifact_missing");
        VyrnReadSnapshot::endOn(db);
        if (!requeueDecryptJob(db, progress->jobId, prep.version, reason, false, "download_decrypt_job_reset_failed",
                               err))
            return false;
        countAsRequeued(reason);
        // Matches the failure_retryable=1 that the statement wrote. The branch for dead jobs does
        // not need it, since its condition already requires the flag.
        progress->failureRetryable = true;
    } else if (progress->status == QLatin1String("dead") && progress->failureRetryable && allowRetry) {
        // A dead job is revived only on request. With allowRetry false it stays dead, so that
        // polling alone cannot restart a failing decryption, and stateFromJobProgress reports it
        // as a terminal failure.
        const QString reason = QStringLiteral("preparation_retry_requested");
        VyrnReadSnapshot::endOn(db);
        if (!requeueDecryptJob(db, progress->jobId, prep.version, reason, true, "download_decrypt_job_retry_failed",
                               err))
            return false;
        countAsRequeued(reason);
    }
    // Jobs that are queued, running or waiting after a failure are left alone; the caller simply
    // follows their progress.
    return true;
}

// The preparation's state as the shared job's progress gives it.
void stateFromJobProgress(const VyrnBackendJobProgress& progress, VyrnFilePreparationState* state)
{
    // Expects a state that was freshly reset: ready is not written here at all, and terminal only
    // for a dead job.
    state->sharedJobId = progress.jobId;
    state->progressMode = progress.progressMode;
    state->phase = progress.phase;
    state->workDone = progress.progressCurrent;
    state->workTotal = progress.progressTotal;
    state->reasonCode = progress.reasonCode;
    state->retryable = progress.failureRetryable;
    if (progress.status == QLatin1String("running")) {
        state->state = QStringLiteral("preparing");
        if (state->reasonCode.isEmpty())
            state->reasonCode = QStringLiteral("decrypt_pending");
    } else if (progress.status == QLatin1String("failed")) {
        // For the job "failed" is not the end, only "dead" is. The file is therefore shown as
        // waiting for a retry, retryable whatever the job's own flag says, and not terminal.
        state->state = QStringLiteral("retry_wait");
        state->retryable = true;
    } else if (progress.status == QLatin1String("dead")) {
        // The retryable flag copied from the job above is kept, so the caller can see whether
        // asking for a retry can have an effect.
        state->state = QStringLiteral("failed");
        state->terminal = true;
        if (state->reasonCode.isEmpty())
            state->reasonCode = QStringLiteral("crypto_decrypt_failed");
    } else {
        // Any other status is shown as queued. Phase and progress mode are overwritten as well, so
        // that leftovers of an earlier attempt do not show.
        state->state = QStringLiteral("queued");
        state->phase = QStringLiteral("queued");
        state->progressMode = QStringLiteral("indeterminate");
        if (state->reasonCode.isEmpty())
            state->reasonCode = QStringLiteral("decrypt_pending");
    }
}

}  // namespace

bool VyrnTaskService::prepareDownloadPlain(qint64 filePk, const QString& srcNode, qint64 tenantId,
                                           const QString& corpId, const QString& taskId, const QString& fileId,
                                           bool allowRetry, VyrnFilePreparationState* state, QString* err,
                                           const VyrnDownloadFileFacts* known)
{
    if (!state) {
        setErr(err, QStringLiteral("bad_file_preparation_state"));
        return false;
    }
    *state = VyrnFilePreparationState();
    VyrnCryptoFileMeta meta;
    qint64 fileSize = 0;
    ContentVersionRead read;
    if (!readContentVersion(*this, filePk, srcNode, tenantId, taskId, fileId, &state->contentVersion, &meta, nullptr,
                            &fileSize, &read, err, known))
        return false;
    // The provider decides, not the presence of a crypto row: a row with an empty provider takes
    // this way too. Nothing has been written so far.
    if (meta.provider.isEmpty())
        return plainFinalOutcome(*this, filePk, srcNode, tenantId, taskId, fileId, fileSize, read, state, err, known);

    // From here on the preparation may write (retire old copies, touch the copy, take a lease, queue a job). A
    // caller's read snapshot ends before the first of those writes, never later, so that no write has to upgrade
    // its read lock; the reads of a ready copy that needs no write share it.
    state->needsPreparation = true;
    VyrnJobService jobs(db);
    const QString version = state->contentVersion;
    // Built after the version is known, because the job key contains it; all later steps use this
    // one version even if the file changes meanwhile.
    const PlainPreparation prep{filePk, srcNode,  tenantId, corpId, taskId, fileId, fileSize, version,
                                downloadDecryptIdempotencyKey(tenantId, srcNode, taskId, fileId, version)};

    // The ready copy of this version, and whether copies of other versions are still ready.
    const qint64 leaseDeadlineMs = QDateTime::currentMSecsSinceEpoch() + 30000;
    VyrnPreparedFileArtifact copy;
    bool otherVersion = false;
    if (!jobs.findPreparedArtifact(filePk, version, &copy, err, &otherVersion))
        return false;
    // Runs whether or not a current copy was found, so outdated copies are released even when the
    // request is served straight away.
    if (otherVersion && !retireOtherVersions(db, filePk, version, err))
        return false;
    if (copy.found) {
        if (const std::optional<bool> served =
                serveReadyCopy(config, db, jobs, prep, copy, meta, leaseDeadlineMs, state, err))
            return *served;
        // The copy is recorded as ready but could not be used. It is marked stale before the job
        // is looked at, so that the record no longer claims a ready file while ensureDecryptJob
        // queues the work again.
        VyrnReadSnapshot::endOn(db);
        if (!jobs.markPreparedArtifactsStale(filePk, version, QStringLiteral("prepared_artifact_missing"), err))
            return false;
    }

    VyrnBackendJobProgress progress;
    if (!ensureDecryptJob(db, jobs, prep, allowRetry, &progress, err))
        return false;
    stateFromJobProgress(progress, state);
    return true;
}

bool VyrnTaskService::prepareDownloadStream(qint64 filePk, const QString& srcNode, qint64 tenantId,
                                            const QString& corpId, const QString& taskId, const QString& fileId,
                                            bool allowRetry, VyrnFilePreparationState* state, QString* err,
                                            const VyrnDownloadFileFacts* known)
{
    // Streaming neither leases a copy nor queues a job, so there is nothing to bill to a corp or
    // to retry. The parameters keep the signature in line with prepareDownloadPlain.
    Q_UNUSED(corpId);
    Q_UNUSED(allowRetry);
    if (!state) {
        setErr(err, QStringLiteral("bad_file_preparation_state"));
        return false;
    }
    *state = VyrnFilePreparationState();
    VyrnCryptoFileMeta meta;
    qint64 fileSize = 0;
    ContentVersionRead read;
    if (!readContentVersion(*this, filePk, srcNode, tenantId, taskId, fileId, &state->contentVersion, &meta, nullptr,
                            &fileSize, &read, err, known))
        return false;
    if (meta.provider.isEmpty())
        return plainFinalOutcome(*this, filePk, srcNode, tenantId, taskId, fileId, fileSize, read, state, err, known);

    // The version read has resolved and measured the cipher file. Its size follows from the plain size and the
    // frame size alone, and its magic is its first bytes; every frame's MAC is checked as it is sent.
    state->streamFromCipher = true;
    // Set before the checks, so the path is present in a failed state too; it may be read from
    // only when ready is true.
    state->cipherPath = read.contentPath;
    // Returns true on purpose: the question was answered, and the answer is a failed state. False
    // from this method means that the version could not be read or that no state was passed.
    auto failed = [state](const QString& code, bool retryable) {
        state->state = state->phase = QStringLiteral("failed");
        state->progressMode = QStringLiteral("indeterminate");
        state->retryable = retryable;
        state->terminal = true;
        state->reasonCode = code;
        return true;
    };
    if (read.contentPathSize < 0)
        return failed(QStringLiteral("file_content_unavailable"), true);
    VyrnFramedLayout layout;
    // The sizes must agree exactly, so a cipher file that is cut short or has extra bytes is
    // refused before the first byte is sent. Reading it again would not change that, hence not
    // retryable.
    if (!framedLayoutFor(fileSize, meta.frameSize, &layout) || layout.cipherSize != read.contentPathSize)
        return failed(QStringLiteral("crypto_integrity_failed"), false);
    {
        // The size was measured earlier, so the file may have gone or become unreadable since;
        // failing to open it is therefore retryable. The block closes the file again before the
        // state is filled.
        QFile cipher(read.contentPath);
        if (!cipher.open(QIODevice::ReadOnly))
            return failed(QStringLiteral("file_content_unavailable"), true);
        // A short read returns fewer bytes, which differ from the magic as well, so it needs no
        // test of its own.
        if (cipher.read(yvokMagic().size()) != yvokMagic())
            return failed(QStringLiteral("crypto_integrity_failed"), false);
    }
    state->ready = true;
    state->state = state->phase = QStringLiteral("ready");
    state->progressMode = QStringLiteral("determinate");
    // Nothing has to be decrypted in advance, so the work counts as complete, measured in plain
    // bytes and not in the larger cipher size.
    state->workDone = state->workTotal = fileSize;
    return true;
}

bool VyrnTaskService::downloadPreparationFor(qint64 filePk, const QString& srcNode, qint64 tenantId,
                                             const QString& corpId, const QString& taskId, const QString& fileId,
                                             bool* ready, QString* reason, bool* needsPreparation,
                                             VyrnFilePreparationState* state, bool allowRetry,
                                             const VyrnDownloadFileFacts* known)
{
    // Collected locally because every output is optional, and so that none of them except the
    // reason is touched when the preparation itself fails.
    VyrnFilePreparationState outcome;
    if (!prepareDownloadStream(filePk, srcNode, tenantId, corpId, taskId, fileId, allowRetry, &outcome, reason, known))
        return false;
    // Filled before the outcome is judged, so that a caller who gets false for a terminal failure
    // can still read the full state.
    if (ready)
        *ready = outcome.ready;
    if (needsPreparation)
        *needsPreparation = outcome.needsPreparation;
    if (state)
        *state = outcome;
    if (outcome.ready)
        return true;
    // Here the failed state becomes a false return. The caller thus sees the same result as for a
    // read error, and tells them apart by the reason or the state it passed in.
    if (outcome.terminal) {
        setErr(reason, outcome.reasonCode.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : outcome.reasonCode);
        return false;
    }
    setErr(reason, outcome.reasonCode.isEmpty() ? QStringLiteral("decrypt_pending") : outcome.reasonCode);
    return true;
}
