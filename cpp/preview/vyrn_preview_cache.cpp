// The Office PDF cache and its ledger records, the storage reservation of a conversion, the scan gate of library
// files and the public extract grants of previews.
#include "preview/vyrn_preview_service.h"

#include "auth/vyrn_credential.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_storage_error.h"
#include "policy/vyrn_extract_grant.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace
{

// Passed with kRateWindowSeconds as the limit for public code checks: 5 in a window of 60 seconds.
constexpr int kVerifyLimit = 5;
// The matching limit for public resource requests, 60 in the same window length, counted per grant
// through checkPublicResourceGrant.
constexpr int kBytesLimit = 60;
constexpr int kRateWindowSeconds = 60;

// Whether one public grant (user 0) of the policy and task covers the file now. File empty or NULL on the grant
// means the whole task; withUses also asks for a grant with uses left.
bool findPublicGrant(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& grantId,
                     const QString& taskId, const QString& fileId, bool withUses, bool* found, QString* dbErr)
{
    QSqlQuery q(db);
    // remaining_count<>0 lets negative counts through, so the -1 that issuePublicPreviewGrant
    // stores never runs out; only 0 fails. The end time is inclusive: a grant with valid_until
    // 1000 still matches at second 1000 and no longer at 1001.
    q.prepare(QStringLiteral("SELECT 1 FROM file_extract_grant WHERE tenant_id=? AND policy_id=? AND user_id=0 "
                             "AND task_id=? AND grant_id=? AND (file_id=? OR file_id IS NULL OR file_id='') "
                             "AND (valid_until IS NULL OR valid_until>=?)") +
              (withUses ? QStringLiteral(" AND remaining_count<>0") : QString()) + QStringLiteral(" LIMIT 1"));
    // The binds follow the placeholders, not the parameter list: the task id goes in before the
    // grant id. Both are text, so a swap would raise no error and would simply find no row.
    q.addBindValue(tenantId);
    q.addBindValue(policyId);
    q.addBindValue(taskId);
    q.addBindValue(grantId);
    q.addBindValue(fileId);
    q.addBindValue(previewNowSeconds());
    // On a failed query *found stays as the caller set it, so the return value must be checked
    // first.
    if (!q.exec()) {
        *dbErr = q.lastError().text();
        return false;
    }
    *found = q.next();
    return true;
}

// Turns the lookup into a reply: a database failure is 500 with the database text, and no matching
// row is 403. An expired grant, a grant for another file and an unknown id all give the same
// "extract_code_required".
bool grantLookup(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& grantId,
                 const QString& taskId, const QString& fileId, bool withUses, QString* err, int* status)
{
    bool found = false;
    QString dbErr;
    if (!findPublicGrant(db, tenantId, policyId, grantId, taskId, fileId, withUses, &found, &dbErr)) {
        setErr(err, status, QStringLiteral("extract_grant_lookup_failed:%1").arg(dbErr), 500);
        return false;
    }
    if (!found) {
        setErr(err, status, QStringLiteral("extract_code_required"), 403);
        return false;
    }
    return true;
}

// A missing member or one that is not a JSON number reads as 0, which issuePublicPreviewGrant
// takes as "no end time" for validUntil. The value passes through a double, so integers are exact
// only up to 2^53.
qint64 policyInt(const QJsonObject& policy, const char* key)
{
    return qint64(policy.value(QLatin1String(key)).toDouble(0));
}

// A missing or non-string member reads as empty; for codeHashHex that means the policy asks for no
// code.
QString policyText(const QJsonObject& policy, const char* key)
{
    return policy.value(QLatin1String(key)).toString();
}

}  // namespace

// ---- Office cache ----------------------------------------------------------------------------------------------

QString VyrnPreviewService::officePreviewCacheKey(const VyrnPreviewSource& source) const
{
    const QFileInfo info(source.path);
    // An empty path or a missing file counts as time 0 instead of failing, so a key can be
    // computed before the bytes are there. It then changes once the file exists, because its real
    // time enters the hash.
    const qint64 mtime = !source.path.isEmpty() && info.exists() ? info.lastModified().toSecsSinceEpoch() : 0;
    // A change in any of these parts gives another key and so another cache directory. Changing
    // the order or the "office-pdf-v1" text would do that for every document, and PDFs cached
    // under the old keys would no longer be found.
    const QString text = QStringList{source.sourceType,      source.corpId,
                                     source.taskId,          source.fileId,
                                     source.sha256,          QString::number(source.size),
                                     QString::number(mtime), QStringLiteral("office-pdf-v1")}
                             .join(QLatin1Char('|'));
    return sha256HexOfUtf8(text);
}

QString VyrnPreviewService::officePreviewCachePath(const VyrnPreviewSource& source) const
{
    // A key already set on the source wins. useCachedOfficePdf points source->path at the PDF, so
    // computing the key again after that would use the PDF's modification time and lead to a
    // different directory.
    const QString key = source.sourceKey.isEmpty() ? officePreviewCacheKey(source) : source.sourceKey;
    // The first two characters form a directory level: a key starting "ab12" lands in
    // preview-cache/ab/ab12.../preview.pdf.
    return QDir(config.dataRoot).filePath(QStringLiteral("preview-cache/%1/%2/preview.pdf").arg(key.left(2), key));
}

// True means the question is settled, not that the preview can be shown: an oversized PDF also
// returns true, with ready false and a reason. Callers must look at source->ready. On false the
// source is left unchanged.
bool useCachedOfficePdf(const QString& cachePath, VyrnPreviewSource* source)
{
    if (!QFileInfo::exists(cachePath))
        return false;
    QFile file(cachePath);
    if (!file.open(QIODevice::ReadOnly)) {
        QFile::remove(cachePath);
        return false;
    }
    // Only the signature is checked, not the rest of the PDF. An empty file gives an empty head,
    // fails the comparison and is deleted like any other file that does not start as a PDF.
    const QByteArray head = file.read(5);
    const qint64 size = file.size();
    file.close();
    if (head != QByteArrayLiteral("%PDF-")) {
        QFile::remove(cachePath);
        return false;
    }
    source->path = cachePath;
    source->pending = false;
    // The limit itself is still allowed: with 50 MiB, a PDF of 52428800 bytes is ready and one
    // byte more is too large. The oversized file stays in the cache, so later calls get the same
    // answer from it.
    if (size > maxPreviewBytes(QStringLiteral("pdf"))) {
        source->ready = false;
        source->reason = QStringLiteral("preview_too_large");
        return true;
    }
    source->ready = true;
    source->reason.clear();
    return true;
}

// Works in four steps: check that the file lies under the data root, find the content object it
// was made from, insert or refresh its artifact row, then take a lease on that row. *artifactId
// stays 0 unless all four succeed.
bool VyrnPreviewService::registerPreviewArtifact(const VyrnPreviewSource& source, const QString& cachePath,
                                                 qint64* artifactId, QString* err)
{
    if (artifactId)
        *artifactId = 0;
    const QString absolute = QFileInfo(cachePath).absoluteFilePath();
    // The row stores the path relative to the data root, so a file outside it cannot be recorded.
    // With root /data, /data/preview-cache/ab/x.pdf becomes "preview-cache/ab/x.pdf", while
    // /other/x.pdf becomes "../other/x.pdf" and is refused. The absolute-path test covers systems
    // with drives, where no relative path may exist between two of them.
    const QString relative = QDir(QFileInfo(config.dataRoot).absoluteFilePath()).relativeFilePath(absolute);
    if (relative.isEmpty() || relative == QLatin1String(".") || relative == QLatin1String("..") ||
        relative.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(relative) || !QFileInfo(absolute).isFile()) {
        if (err)
            *err = QStringLiteral("preview_cache_path_invalid");
        return false;
    }
    QSqlQuery q(db);
    // The order decides which table answers: a task file key wins whatever sourceType says, then
    // approval materials, and everything else is looked up as a library file. Each query skips
    // rows without a content object, so such a source ends in "preview_content_object_missing".
    if (source.taskFilePk >= 1) {
        q.prepare(
            QStringLiteral("SELECT tf.content_object_id, t.corp_id FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                           "WHERE tf.id=? AND tf.content_object_id IS NOT NULL"));
        q.addBindValue(source.taskFilePk);
    } else if (source.sourceType == QLatin1String("approval_material")) {
        q.prepare(QStringLiteral("SELECT content_object_id, corp_id FROM approval_material WHERE tenant_id=? "
                                 "AND material_id=? AND content_object_id IS NOT NULL"));
        q.addBindValue(source.tenantId);
        q.addBindValue(source.fileId);
    } else {
        q.prepare(QStringLiteral("SELECT content_object_id, corp_id FROM file_library WHERE tenant_id=? AND file_id=? "
                                 "AND status<>'deleted' AND content_object_id IS NOT NULL"));
        q.addBindValue(source.tenantId);
        q.addBindValue(source.fileId);
    }
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("preview_content_object_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (!q.next()) {
        if (err)
            *err = QStringLiteral("preview_content_object_missing");
        return false;
    }
    const qint64 contentObjectId = q.value(0).toLongLong();
    const QString corpId = q.value(1).toString();
    // Ends the read before the upsert runs on the same connection.
    q.finish();

    const qint64 now = previewNowSeconds();
    const qint64 size = QFileInfo(absolute).size();
    QSqlQuery up(db);
    // Registering the same path for the same content object again updates the existing row: it
    // revives a deleted one, clears its error, raises the version and keeps the first
    // committed_at. artifact_id, corp_id, tenant_id and created_at are not in the SET list and
    // keep their first values.
    up.prepare(QStringLiteral(
        "INSERT INTO content_artifact (artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, "
        "relative_path, external_path, volume_role, physical_accounting, physical_size, manifest_state, state, "
        "sole_retry_source, created_at, updated_at, committed_at, verified_at, last_used_at) "
        "VALUES (?,?,?,?,?,'preview',?,'','data','file',?,'verified','durable',0,?,?,?,?,?) "
        "ON CONFLICT(content_object_id, artifact_type, relative_path, external_path) DO UPDATE SET "
        "file_pk=COALESCE(excluded.file_pk, content_artifact.file_pk), physical_size=excluded.physical_size, "
        "manifest_state='verified', state='durable', sole_retry_source=0, deleted_at=NULL, error_code=NULL, "
        "version=content_artifact.version+1, updated_at=excluded.updated_at, verified_at=excluded.verified_at, "
        "last_used_at=excluded.last_used_at, committed_at=COALESCE(content_artifact.committed_at, "
        "excluded.committed_at) RETURNING id"));
    // Used only when a row is inserted; on a conflict the new id is dropped and the stored one
    // stays.
    up.addBindValue(QStringLiteral("CA") + QUuid::createUuid().toString(QUuid::Id128).toUpper());
    up.addBindValue(contentObjectId);
    up.addBindValue(corpId);
    up.addBindValue(source.tenantId);
    // NULL instead of 0 matters for the COALESCE above: a registration without a task file must
    // not overwrite a file_pk stored earlier.
    up.addBindValue(source.taskFilePk > 0 ? QVariant(source.taskFilePk) : QVariant(QMetaType(QMetaType::LongLong)));
    up.addBindValue(relative);
    up.addBindValue(size);
    // Fills created_at, updated_at, committed_at, verified_at and last_used_at, the last five
    // placeholders, with one and the same time.
    for (int i = 0; i < 5; ++i)
        up.addBindValue(now);
    // The statement returns the row id, so a successful exec must also yield a row. It is the
    // numeric id, not the "CA" text, that goes to the lease and to the caller.
    if (!up.exec() || !up.next()) {
        if (err)
            *err = QStringLiteral("preview_artifact_upsert_failed:%1").arg(up.lastError().text());
        return false;
    }
    const qint64 rowId = up.value(0).toLongLong();
    up.finish();
    if (rowId < 1) {
        if (err)
            *err = QStringLiteral("preview_artifact_upsert_failed:%1").arg(QStringLiteral("no id"));
        return false;
    }
    const bool user = source.userId >= 1;
    const QString ownerType = user ? QStringLiteral("user") : QStringLiteral("public");
    // A signed-in user gets an owner key per user and source, such as "user-7:preview:<key>".
    // Public viewers have no user id, so all viewers of one source under one policy share a key.
    const QString ownerKey = user ? QStringLiteral("user-%1:preview:%2").arg(source.userId).arg(source.sourceKey)
                                  : QStringLiteral("public:preview:%1:%2").arg(source.policyId, source.sourceKey);
    QString ledgerErr;
    // The lease comes last because it needs the row id. When it is refused the method returns
    // false with the artifact row already written; a later registration then takes the conflict
    // branch of the upsert.
    const QString leaseId = VyrnContentLedgerService(config, db)
                                .acquireLease(contentObjectId, rowId, source.tenantId, corpId,
                                              QStringLiteral("preview"), ownerType, ownerKey, 3600, &ledgerErr);
    if (leaseId.isEmpty()) {
        if (err)
            *err = ledgerErr;
        return false;
    }
    if (artifactId)
        *artifactId = rowId;
    return true;
}

// ---- Storage ---------------------------------------------------------------------------------------------------

QString VyrnPreviewService::reservePreviewStorage(const VyrnPreviewSource& source, QString* err)
{
    // sourceKey must be set beforehand, since the reservation is named after it. A size of 0 is
    // accepted, a negative one is not.
    if (source.tenantId <= 0 || source.corpId.isEmpty() || source.sourceKey.isEmpty() || source.size < 0) {
        if (err)
            *err = QStringLiteral("storage_metadata_unavailable");
        return QString();
    }
    StorageAdmissionRequest request;
    request.operationType = QStringLiteral("preview");
    // The amount is based on the size of the source document; the size of the PDF is not known
    // before the conversion.
    request.payloadBytes = source.size;
    request.metadataBytes = 0;
    request.fileCount = 1;
    request.chunkCount = 1;
    const StorageReservationResult result =
        VyrnStorageControlService(config, db)
            .reserve(source.tenantId, source.corpId, QStringLiteral("preview"), QStringLiteral("preview_job"),
                     source.sourceKey, QStringLiteral("preview:%1").arg(source.sourceKey),
                     storageRequirementsFor(request), 7200);
    // Either sign of failure is enough: a missing id, or an error code even when an id came back.
    // The error is recorded in both cases, and an empty code becomes
    // "storage_metadata_unavailable" so that *err is never blank.
    if (result.reservationId.isEmpty() || !result.error.code.isEmpty()) {
        recordStorageError(result.error);
        if (err)
            *err = result.error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : result.error.code;
        return QString();
    }
    return result.reservationId;
}

// Lets a caller leave by any return without giving the space back by hand. The storage service
// must outlive this object, and committed must be set once the reservation is to be kept. Do not
// copy it: each copy would release the same id.
PreviewStorageReservation::~PreviewStorageReservation()
{
    if (!committed && storage && !reservationId.isEmpty())
        storage->releaseReservation(reservationId, QStringLiteral("preview_not_committed"));
}

// Only the text before the first ':' is tested, so "some_code:database text" is looked up as
// "some_code" and the detail never reaches the reply. A message without a colon is tested whole.
bool reportStorageErrorCode(const QString& err, QString* errOut, int* status)
{
    const QString code = err.section(QLatin1Char(':'), 0, 0);
    if (!isStorageErrorCode(code))
        return false;
    if (errOut)
        *errOut = code;
    if (status)
        *status = 507;
    return true;
}

// ---- Library scan gate -----------------------------------------------------------------------------------------

bool VyrnPreviewService::checkLibraryPreviewScan(const QSqlDatabase& connection, qint64 tenantId, const QString& fileId,
                                                 const QString& fileStatus, const QString& storageKey, QString* reason)
{
    // Both conditions are needed: a file marked "ready" with an empty storage key still counts as
    // not stored.
    const bool stored = fileStatus == QLatin1String("ready") && !storageKey.isEmpty();
    // Runs on the connection passed in, not on the service's own db member.
    VyrnAntivirusService antivirus(config, connection);
    QString checkErr;
    int checkStatus = 200;
    QJsonObject evidence;
    if (antivirus.checkLibraryFileScanAllowed(tenantId, fileId, &checkErr, &checkStatus, &evidence))
        return true;
    const QString refusal = checkErr.isEmpty() ? QStringLiteral("virus_scan_error") : checkErr;
    // Always returns false, so each refusal below can set its reason and leave in one statement.
    const auto refuse = [reason](const QString& code) {
        if (reason)
            *reason = code;
        return false;
    };
    // Without evidence, or with a settled result, the scanner's code goes out as it is, whether or
    // not the file is stored. Only unsettled evidence reaches the cases below.
    if (evidence.isEmpty() || isScanEvidenceSettled(evidence))
        return refuse(refusal);
    const bool preScan = evidence.value(QStringLiteral("reasonCode")).toString() ==
                         QLatin1String("virus_scan_pre_scan_content_unavailable");
    if (!stored)
        return true;  // the caller's readiness check answers for a file that is not stored
    // A stored file whose content was unavailable to the earlier scan is reported as
    // "history_unscanned"; other unsettled results keep the scanner's own code.
    return refuse(preScan ? QStringLiteral("history_unscanned") : refusal);
}

// ---- Public grants ---------------------------------------------------------------------------------------------

bool VyrnPreviewService::countPublicVerify(qint64 tenantId, const QString& corpId, const QString& policyId,
                                           const QString& clientIp, QString* err, int* status)
{
    // Counted as "verify" with the tenant, corporation, policy and client address; the session
    // argument is empty, unlike in checkPublicResourceGrant.
    return checkPublicExtractRateLimit(db, tenantId, corpId, policyId, clientIp, QString(), QStringLiteral("verify"),
                                       kVerifyLimit, kRateWindowSeconds, err, status,
                                       previewNowSeconds());
}

bool VyrnPreviewService::publicCodeMatches(const QJsonObject& body, const QJsonObject& policy) const
{
    // The type of "code" decides, not its content: a string or number is used even when it is
    // blank, and "extractCode" is read only when "code" is absent or of another type. So
    // {"code":"","extractCode":"1234"} does not match, while {"code":1234} is compared as "1234".
    const QJsonValue codeValue = body.value(QStringLiteral("code"));
    const QString code = (codeValue.isString() || codeValue.isDouble())
                             ? previewJsonText(body, QStringLiteral("code"), QString())
                             : previewJsonText(body, QStringLiteral("extractCode"), QString());
    if (code.isEmpty())
        return false;
    // The policy holds the hex of an HMAC keyed with the session pepper, not the code itself, so
    // changing the pepper makes every stored code hash stop matching. The constant-time comparison
    // keeps the response time from showing how many leading bytes agree.
    const QByteArray expected = QByteArray::fromHex(policyText(policy, "codeHashHex").toLatin1());
    return constantTimeEquals(hmacSha256(config.auth.sessionPepper, code.toUtf8()), expected);
}

// The first rule that applies decides: a grant id, then allowCode, then a policy without a code,
// then the code itself. A grant id that fails is refused at once; the code in the same body is not
// tried. If the body has no fileId, only a grant for the whole task can match.
bool VyrnPreviewService::checkPublicPreviewAccess(const QJsonObject& body, const QJsonObject& policy, QString* err,
                                                  int* status, bool allowCode)
{
    const QString grantId = previewJsonText(body, QStringLiteral("grantId"), QString());
    if (!grantId.isEmpty())
        return grantLookup(db, policyInt(policy, "tenantId"), policyText(policy, "policyId"), grantId,
                           policyText(policy, "taskId"), previewJsonText(body, QStringLiteral("fileId"), QString()),
                           false, err, status);
    // This stands before the test for a policy without a code, so with allowCode false even an
    // open policy needs a grant.
    if (!allowCode) {
        setErr(err, status, QStringLiteral("extract_code_required"), 403);
        return false;
    }
    if (policyText(policy, "codeHashHex").isEmpty())
        return true;
    // The attempt is counted before the code is compared, so correct codes use up the limit too
    // and a caller over it learns nothing about the code.
    if (!countPublicVerify(policyInt(policy, "tenantId"), policyText(policy, "corpId"), policyText(policy, "policyId"),
                           previewJsonText(body, QStringLiteral("_publicClientIp"), QString()), err, status))
        return false;
    if (publicCodeMatches(body, policy))
        return true;
    setErr(err, status, QStringLiteral("extract_code_required"), 403);
    return false;
}

// Leaves a grant id on the source, either the caller's existing one or a new one for this single
// file. source->grantId is set only after the lookup or the insert succeeded.
bool VyrnPreviewService::issuePublicPreviewGrant(const QJsonObject& body, const QJsonObject& policy,
                                                 VyrnPreviewSource* source, QString* err, int* status, bool allowCode)
{
    const QString grantId = previewJsonText(body, QStringLiteral("grantId"), QString());
    if (!grantId.isEmpty()) {
        // Uses left are not asked for here, so a grant with remaining_count 0 passes;
        // checkPublicResourceGrant asks for them when the bytes are fetched.
        if (!grantLookup(db, source->tenantId, source->policyId, grantId, source->taskId, source->fileId, false, err,
                         status))
            return false;
        source->grantId = grantId;
        return true;
    }
    if (!allowCode) {
        setErr(err, status, QStringLiteral("extract_code_required"), 403);
        return false;
    }
    // The code is compared again but not counted, because checkPublicPreviewAccess has counted
    // that attempt. A policy without a code is not counted there and is counted here, so a request
    // that passes through both methods uses one attempt, not two.
    if (!policyText(policy, "codeHashHex").isEmpty()) {
        if (!publicCodeMatches(body, policy)) {
            setErr(err, status, QStringLiteral("extract_code_required"), 403);
            return false;
        }
    } else if (!countPublicVerify(source->tenantId, source->corpId, source->policyId, source->publicClientIp, err,
                                  status)) {
        return false;
    }
    const qint64 now = previewNowSeconds();
    // Holding the id is enough to pass grantLookup without a code, so it must be hard to guess: 64
    // bits from the system generator follow the time. The hex is not padded, so the length can
    // vary.
    const QString newId = QStringLiteral("FPG%1%2").arg(now).arg(QRandomGenerator::system()->generate64(), 0, 16);
    const qint64 validUntil = policyInt(policy, "validUntil");
    QSqlQuery q(db);
    // user_id 0 is what findPublicGrant searches for, and -1 means unlimited uses.
    q.prepare(
        QStringLiteral("INSERT INTO file_extract_grant (corp_id, tenant_id, grant_id, policy_id, user_id, "
                       "task_id, file_id, remaining_count, valid_until, created_at) VALUES (?,?,?,?,0,?,?,-1,?,?)"));
    q.addBindValue(source->corpId);
    q.addBindValue(source->tenantId);
    q.addBindValue(newId);
    q.addBindValue(source->policyId);
    q.addBindValue(source->taskId);
    q.addBindValue(source->fileId);
    // A policy without an end time gives NULL, which the lookup treats as never expiring. Storing
    // 0 instead would make the grant expired from the start.
    q.addBindValue(validUntil > 0 ? QVariant(validUntil) : QVariant(QMetaType(QMetaType::LongLong)));
    q.addBindValue(now);
    if (!q.exec()) {
        setErr(err, status, QStringLiteral("extract_grant_failed:%1").arg(q.lastError().text()), 500);
        return false;
    }
    source->grantId = newId;
    return true;
}

// Unlike the checks made on opening, this one requires uses left, and a code cannot replace the
// grant.
bool VyrnPreviewService::checkPublicResourceGrant(const VyrnPreviewSource& source, QString* err, int* status)
{
    if (source.policyId.isEmpty() || source.grantId.isEmpty()) {
        setErr(err, status, QStringLiteral("extract_code_required"), 403);
        return false;
    }
    // The grant is looked up first: only a grant id that exists may count under a budget of its own, so made-up
    // ids are refused without ever opening a fresh window.
    if (!grantLookup(db, source.tenantId, source.policyId, source.grantId, source.taskId, source.fileId, true, err,
                     status))
        return false;
    // The session text is built from the grant id, so viewers holding different grants of one
    // policy do not share that session.
    return checkPublicExtractRateLimit(db, source.tenantId, source.corpId, source.policyId, source.publicClientIp,
                                       publicExtractRateSession(QStringLiteral("bytes"), source.grantId, true),
                                       QStringLiteral("bytes"), kBytesLimit, kRateWindowSeconds, err, status,
                                       previewNowSeconds());
}

// ---- Text helpers ----------------------------------------------------------------------------------------------

QString safePreviewFileName(const QString& path)
{
    // Keeps only the last path component: "a/b/report.docx" gives "report.docx". A path ending in
    // "/" has an empty last component and gets the fallback name.
    const QString name = QFileInfo(path).fileName();
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("preview-source");
    return name;
}

// Returns 64 lower-case hex digits. officePreviewCacheKey uses them as a directory name, so the
// digest must stay free of characters that are special in paths.
QString sha256HexOfUtf8(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}
