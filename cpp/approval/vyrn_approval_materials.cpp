// Approval materials: the item readers, the storage estimate and attachment digest, the commit of a body's note and
// attachments for one target, the row writer and the materials list. Writes approval_material and, for each
// attachment, one content_object, content_artifact and content_reference; reads tenant_storage_policy. The storage
// reservation, the account quota and the scan records belong to their services, which the commit calls.
//
// An attachment is decoded once, while it is checked; its bytes serve the scan and the row writer. The Base64 text
// is read from the body again only while its row is written, so a commit never holds a second copy of every text.

#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_sql.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_mime_info.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_storage_control.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace
{

constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
constexpr qint64 kDaySeconds = 86400;

// The first spelling is preferred; the second is passed on as its fallback.
QString itemText(const QJsonObject& item, const QString& first, const QString& second)
{
    return jsonStringValue(item, first, jsonStringValue(item, second, QString()));
}

// 8 * ceil(size / 3) + 4096, or the largest value when that does not fit.
qint64 estimateShare(qint64 size)
{
    // Rounding up through the remainder avoids size + 2, which could overflow. A size of 10 gives
    // 4 thirds, so its share is 4 * 8 + 4096 = 4128.
    const qint64 thirds = size / 3 + (size % 3 != 0 ? 1 : 0);
    if (thirds > (kInt64Max - 4096) / 8)
        return kInt64Max;
    return thirds * 8 + 4096;
}

// Adds one attachment's share and stays at the largest value once the sum no longer fits. Sizes 10
// and 3 give 4128 + 4104 = 8232; a size below 1 adds nothing.
qint64 addEstimate(qint64 total, qint64 size)
{
    if (size < 1)
        return total;
    const qint64 share = estimateShare(size);
    return total > kInt64Max - share ? kInt64Max : total + share;
}

// The one shape of a digest entry. The body digest and the commit both build entries here, since a
// changed member would make their digests differ. The content itself is not part of it, so
// attachments with equal name, type and size give equal entries.
QJsonObject digestEntry(const QString& name, const QString& mimeType, qint64 size)
{
    return QJsonObject{{QStringLiteral("name"), name},
                       {QStringLiteral("mimeType"), mimeType},
                       {QStringLiteral("size"), QJsonValue(size)}};
}

// The entries are hashed as one array, so their order counts. Without attachments the digest is
// that of the text "[]".
QString digestOf(const QJsonArray& entries)
{
    const QByteArray text = QJsonDocument(entries).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex());
}

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A QVariant that has a type but no value is null, and Qt binds it as SQL NULL; an empty string
// would be stored as text.
QVariant nullText()
{
    return QVariant(QMetaType::fromType<QString>());
}

QVariant nullInt()
{
    return QVariant(QMetaType::fromType<qint64>());
}

// *insertId: the id an "INSERT ... RETURNING id" gives.
bool runStatement(const QSqlDatabase& db, const QString& sql, const QVariantList& values, QString* errorText,
                  int* changed = nullptr, qint64* insertId = nullptr)
{
    VyrnStatement st(db, sql);
    if (!approval_sql::run(st, values)) {
        *errorText = approval_sql::errorText(st);
        return false;
    }
    // Read while the statement still exists, as it is gone when this function returns. The out
    // pointers are filled on success only, errorText on failure only.
    if (changed)
        *changed = st->numRowsAffected();
    if (insertId)
        *insertId = vyrnInsertReturningId(st.query());
    return true;
}

// The earlier materials of a target and request id, matched as the replacement matches them.
const QString kReplacedMatch =
    QStringLiteral("tenant_id=? AND target_type=? AND target_id=? AND COALESCE(request_id,'')=COALESCE(?,'')");

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Readers

QString approvalAttachmentFileName(const QJsonObject& item)
{
    QString name = itemText(item, QStringLiteral("name"), QStringLiteral("fileName"));
    // Both path separators become underscores, so a name cannot carry a directory: "a/b\c.pdf"
    // becomes "a_b_c.pdf". A name made of blanks ends up empty, which the commit refuses.
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return name.trimmed();
}

QString approvalAttachmentMimeType(const QJsonObject& item)
{
    const QString type = itemText(item, QStringLiteral("mimeType"), QStringLiteral("mime_type"));
    return type.isEmpty() ? QStringLiteral("application/octet-stream") : type;
}

QString approvalAttachmentContentBase64(const QJsonObject& item)
{
    const QString text = itemText(item, QStringLiteral("contentBase64"), QStringLiteral("contentB64"));
    // Accepts a data URL as well as bare Base64: "data:image/png;base64,AAAA" gives "AAAA".
    // Without a comma the text is returned whole.
    if (text.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
        const qsizetype comma = text.indexOf(QLatin1Char(','));
        if (comma >= 0)
            return text.mid(comma + 1).trimmed();
    }
    return text;
}

// Gives 0 for a size that is missing or unreadable, and callers take anything below 1 as not
// declared. The number 12.9 reads as 12, the text "12" as 12 and the text "12.5" as 0.
qint64 approvalAttachmentDeclaredSize(const QJsonObject& item)
{
    const QJsonValue v = item.value(QStringLiteral("size"));
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        if (!std::isfinite(d))
            return 0;
        // The range is tested before the cast, because converting an out-of-range double to an
        // integer is undefined. The upper literal rounds to 2^63 as a double, hence the comparison
        // includes equality.
        if (d >= 9223372036854775807.0)
            return kInt64Max;
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

// Qt's default decoding skips characters outside the Base64 alphabet, so malformed text shows up
// as a shorter or empty result and not as an error. The commit therefore tests the decoded length.
QByteArray decodeApprovalAttachmentContent(const QString& contentB64)
{
    return QByteArray::fromBase64(contentB64.toLatin1());
}

// A declared size of at least 1 is taken without decoding. This gives the true length only for
// items whose declaration matches their content, which the commit checks.
qint64 approvalAttachmentSize(const QJsonObject& item)
{
    const qint64 declared = approvalAttachmentDeclaredSize(item);
    if (declared >= 1)
        return declared;
    return decodeApprovalAttachmentContent(approvalAttachmentContentBase64(item)).size();
}

// An approvalAttachments array wins even when it is empty; "attachments" is read only if the first
// member is missing or is not an array.
QJsonArray approvalAttachmentItems(const QJsonObject& body)
{
    const QJsonValue named = body.value(QStringLiteral("approvalAttachments"));
    if (named.isArray())
        return named.toArray();
    return body.value(QStringLiteral("attachments")).toArray();
}

// Estimates the database volume before any check has run, so items that are not objects are
// skipped instead of refused. For a body that the commit accepts, the result equals the commit's
// own estimate, because both add sizes through addEstimate.
qint64 approvalAttachmentStorageBytes(const QJsonObject& body)
{
    qint64 total = 0;
    for (const QJsonValue& v : approvalAttachmentItems(body)) {
        if (!v.isObject())
            continue;
        total = addEstimate(total, approvalAttachmentSize(v.toObject()));
        // Once the sum is at its ceiling no further item can change it, so the remaining ones need
        // no decoding.
        if (total == kInt64Max)
            break;
    }
    return total;
}

// For a body the commit accepts this equals the digest the commit computes, which lets a
// reservation named by the digest be found again.
QString approvalAttachmentDigest(const QJsonObject& body)
{
    QJsonArray entries;
    for (const QJsonValue& v : approvalAttachmentItems(body)) {
        if (!v.isObject())
            continue;
        const QJsonObject item = v.toObject();
        entries.append(digestEntry(approvalAttachmentFileName(item), approvalAttachmentMimeType(item),
                                   approvalAttachmentSize(item)));
    }
    return digestOf(entries);
}

// ---------------------------------------------------------------------------------------------------------------
// Commit

namespace
{

// Pairs the digest with the size. The scan ahead and the commit must both build the key here, or
// the commit would not find the earlier result.
QString scannedAheadKey(const QString& sha256, qint64 size)
{
    return sha256 + QLatin1Char(':') + QString::number(size);
}

}  // namespace

// Scans attachments before the commit and keeps the results in scannedAhead_, where a later commit
// on the same service object looks them up. It reports no errors: items the commit would refuse
// for name, content or size are passed over, and the commit makes its own checks.
void VyrnApprovalService::scanApprovalAttachmentsAhead(const AuthUser& caller, const QJsonObject& body)
{
    const QJsonArray items = approvalAttachmentItems(body);
    // A batch over the count limit is refused by the commit anyway, so none of it is scanned.
    if (items.isEmpty() || items.size() > kApprovalAttachmentMaxCount)
        return;
    VyrnAntivirusService antivirus(config, db);
    for (const QJsonValue& v : items) {
        if (!v.isObject())
            continue;
        const QJsonObject item = v.toObject();
        const QString name = approvalAttachmentFileName(item);
        QByteArray bytes;
        {
            // The text lives only in this block, so it is released before the scan and not held
            // beside the decoded bytes.
            const QString content = approvalAttachmentContentBase64(item);
            if (name.isEmpty() || content.isEmpty() || content.size() > kApprovalAttachmentMaxBase64Chars)
                continue;
            bytes = decodeApprovalAttachmentContent(content);
        }
        if (bytes.isEmpty() || bytes.size() > kApprovalAttachmentMaxBytes)
            continue;
        VyrnApprovalAttachmentScan scan;
        // One failure ends the pass for the remaining items. Results already stored stay usable,
        // and the commit handles the others without an earlier scan.
        if (!antivirus.scanApprovalAttachmentAhead(caller.tenantId, name, bytes, &scan))
            return;
        // The key uses the digest and size the scan reports; the commit recomputes both from its
        // own decoded bytes.
        scannedAhead_.insert(scannedAheadKey(scan.contentSha256, scan.size), std::move(scan));
    }
}

namespace
{

// The target a commit's materials are for.
struct MaterialTarget {
    QString approvalType;
    QString targetType;
    QString targetId;
    // May be empty, unlike the other three. It is then stored as NULL.
    QString requestId;
};

// The note, when the body has one, is the first material.
void addNoteDraft(const QJsonObject& body, QList<ApprovalAttachmentDraft>* drafts)
{
    // The note is trimmed before the test, so one made of blanks adds no material.
    const QString note = jsonStringValue(body, QStringLiteral("approvalNote"),
                                         jsonStringValue(body, QStringLiteral("approval_note"), {}))
                             .trimmed();
    if (note.isEmpty())
        return;
    ApprovalAttachmentDraft d;
    d.materialKind = QStringLiteral("note");
    d.textValue = note;
    drafts->append(d);
}

// Every check of every attachment before anything is scanned or written: each one's name, content, size and type,
// and the count and total. The estimate of the database volume and the batch digest follow from the drafts.
bool checkAttachmentDrafts(const QJsonArray& items, QList<ApprovalAttachmentDraft>* drafts, qint64* estimate,
                           QString* digest, QString* err, int* status)
{
    // Tested before the loop, so an oversized batch is refused without decoding anything.
    if (items.size() > kApprovalAttachmentMaxCount)
        return refuse(err, status, QStringLiteral("approval_attachment_count_exceeded"), 400);
    qint64 total = 0;
    QJsonArray digestEntries;
    for (int i = 0; i < items.size(); ++i) {
        if (!items.at(i).isObject())
            return refuse(err, status, QStringLiteral("bad_approval_attachment"), 400);
        const QJsonObject item = items.at(i).toObject();
        const QString name = approvalAttachmentFileName(item);
        const QString mimeType = approvalAttachmentMimeType(item);
        QByteArray bytes;
        {
            // The length of the text is tested before decoding, so an oversized text costs no
            // decoded buffer. The block releases the text before the next checks.
            const QString content = approvalAttachmentContentBase64(item);
            if (name.isEmpty() || content.isEmpty())
                return refuse(err, status, QStringLiteral("bad_approval_attachment"), 400);
            if (content.size() > kApprovalAttachmentMaxBase64Chars)
                return refuse(err, status, QStringLiteral("approval_attachment_payload_too_large"), 413);
            bytes = decodeApprovalAttachmentContent(content);
        }
        if (bytes.isEmpty())
            return refuse(err, status, QStringLiteral("bad_approval_attachment_content"), 400);
        // The limit on the text bounds the decoding work; this one is the actual limit on the
        // file.
        if (bytes.size() > kApprovalAttachmentMaxBytes)
            return refuse(err, status, QStringLiteral("approval_attachment_too_large"), 413);
        const qint64 declared = approvalAttachmentDeclaredSize(item);
        // A declared size is optional, but when given it must be exact: 10 declared with 9 decoded
        // bytes is refused, while 0 counts as not declared.
        if (declared >= 1 && declared != bytes.size())
            return refuse(err, status, QStringLiteral("bad_approval_attachment_content"), 400);
        // The sum is tested after each attachment, so it passes the limit by one file at most
        // before the batch is refused.
        total += bytes.size();
        if (total > kApprovalAttachmentMaxTotalBytes)
            return refuse(err, status, QStringLiteral("approval_attachment_payload_too_large"), 413);
        // Judged from the name and the declared type, not from the bytes.
        if (!mimeInfoForFileName(name, mimeType).previewable)
            return refuse(err, status, QStringLiteral("approval_attachment_not_previewable"), 400);
        ApprovalAttachmentDraft d;
        d.materialKind = QStringLiteral("attachment");
        d.name = name;
        d.mimeType = mimeType;
        d.size = bytes.size();
        // QByteArray shares its buffer, so the draft takes the bytes without copying them.
        d.bytes = bytes;
        // Lets the commit read the Base64 text from the same array again when the row is written.
        // Indexes count all items, so the array must not change in between.
        d.itemIndex = i;
        drafts->append(d);
        // Every item passed the checks, so its size by the size rule is its decoded length: the estimate and the
        // digest of the body follow from the drafts without decoding again.
        *estimate = addEstimate(*estimate, d.size);
        digestEntries.append(digestEntry(name, mimeType, d.size));
    }
    *digest = digestOf(digestEntries);
    return true;
}

// The database-volume reservation: one the check took for the target, else one named by its batch digest.
bool validateMaterialReservation(VyrnStorageControlService& storage, const AuthUser& caller,
                                 const MaterialTarget& target, const QString& digest,
                                 const QString& storageReservationId, qint64 estimate, QString* err, int* status)
{
    // Both attempts ask for the same role and amount and differ only in the key, so a reservation
    // fits if it was taken under the target id or under the digest.
    const QString database = QStringLiteral("database");
    // Each attempt has its own error object, so that the first refusal cannot leave its code in
    // the second.
    StorageError byTarget;
    if (storage.validateReservation(storageReservationId, caller.tenantId, target.targetId, database, estimate,
                                    &byTarget))
        return true;
    StorageError byDigest;
    // Only this second refusal is reported. An empty code is replaced before it is recorded, so
    // the recorded error and the returned one agree.
    if (!storage.validateReservation(storageReservationId, caller.tenantId, digest, database, estimate, &byDigest)) {
        if (byDigest.code.isEmpty())
            byDigest.code = QStringLiteral("storage_metadata_unavailable");
        recordStorageError(byDigest);
        return refuse(err, status, byDigest.code, 507);
    }
    // The first key's refusal is no refusal of this commit.
    setLastStorageError(StorageError());
    return true;
}

// Scans before the earlier materials are replaced, so that a refusal leaves them as they were. An attachment the
// caller had scanned ahead is judged by that scan.
bool scanAttachmentDrafts(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                          const QHash<QString, VyrnApprovalAttachmentScan>& scannedAhead, const MaterialTarget& target,
                          QList<ApprovalAttachmentDraft>* drafts, QList<DeferredApprovalMaterialScan>* deferredScans,
                          QString* err, int* status)
{
    VyrnAntivirusService antivirus(config, db);
    for (ApprovalAttachmentDraft& d : *drafts) {
        // The drafts also hold the note, which has no bytes to scan.
        if (d.materialKind != QLatin1String("attachment"))
            continue;
        QString scanErr;
        int scanStatus = 200;
        VyrnAntivirusScanResult outcome;
        const VyrnApprovalAttachmentScan* ahead = nullptr;
        // The digest is computed here only when there are earlier results to match, which spares a
        // hash of every attachment otherwise.
        if (!scannedAhead.isEmpty()) {
            const QString sha =
                QString::fromLatin1(QCryptographicHash::hash(d.bytes, QCryptographicHash::Sha256).toHex());
            // The pointer taken from this lookup stays valid through the scan call because the
            // hash is const here and does not change.
            const auto found = scannedAhead.constFind(scannedAheadKey(sha, d.size));
            if (found != scannedAhead.constEnd())
                ahead = &found.value();
        }
        const bool allowed =
            antivirus.scanApprovalAttachment(caller, d.materialId, target.approvalType, target.targetType,
                                             target.targetId, d.name, d.bytes, &scanErr, &scanStatus, &outcome, ahead);
        // The scan hashed the same bytes; its digest spares the row writer a second pass over them.
        const QString scanned = outcome.details.value(QStringLiteral("contentSha256")).toString();
        // The digest is taken over only when it has the length of a hexadecimal SHA-256 and the
        // reported size agrees. Otherwise d.sha256 stays as it was, and the row writer hashes the
        // bytes if it is empty.
        if (scanned.size() == 64 && outcome.details.value(QStringLiteral("contentSize")).toInteger() == d.size)
            d.sha256 = scanned;
        // Noted before the refusal below, so the outcome of a refused attachment is in the list
        // too and can still be persisted after the transaction is rolled back.
        if (deferredScans && !outcome.status.isEmpty())
            deferredScans->append(DeferredApprovalMaterialScan{d.materialId, d.name, d.size, outcome});
        if (!allowed)
            return refuse(err, status, scanErr.isEmpty() ? QStringLiteral("antivirus_scan_record_failed") : scanErr,
                        scanStatus >= 400 ? scanStatus : 500);
    }
    return true;
}

// Replaces the earlier materials of the target; their content objects go with their artifacts and references,
// which would otherwise keep counting bytes nobody holds.
bool clearEarlierMaterials(const QSqlDatabase& db, const AuthUser& caller, const MaterialTarget& target, QString* err,
                           int* status)
{
    // The order follows the placeholders of kReplacedMatch. An empty request id matches rows
    // stored with NULL, because both sides are reduced to an empty string.
    const QVariantList match{caller.tenantId, target.targetType, target.targetId, target.requestId};
    QString sqlErr;
    QList<qint64> objects;
    {
        // The object ids must be collected before the delete below, since the material rows hold
        // the link to them.
        VyrnStatement st(db, QStringLiteral("SELECT content_object_id FROM approval_material WHERE ") +
                                 kReplacedMatch + QStringLiteral(" AND content_object_id IS NOT NULL"));
        if (!approval_sql::run(st, match))
            return refuse(err, status,
                        QStringLiteral("approval_material_replaced_object_query_failed:") +
                            approval_sql::errorText(st),
                        500);
        while (st->next())
            objects.append(st->value(0).toLongLong());
    }
    if (!runStatement(db, QStringLiteral("DELETE FROM approval_material WHERE ") + kReplacedMatch, match, &sqlErr))
        return refuse(err, status, QStringLiteral("approval_material_clear_failed:") + sqlErr, 500);
    // Holds for an object that came from an approval material and that no material row points to
    // any more. It can only become true after the material rows are deleted, and an object still
    // used by another material is kept.
    const QString orphan =
        QStringLiteral("EXISTS(SELECT 1 FROM content_object o WHERE o.id=? AND o.origin_kind='approval_material') "
                       "AND NOT EXISTS(SELECT 1 FROM approval_material m WHERE m.content_object_id=?)");
    // The object goes last: the condition requires its row to exist, so deleting it first would
    // leave its artifacts and references behind.
    const QString deletes[] = {
        QStringLiteral("DELETE FROM content_artifact WHERE content_object_id=? AND ") + orphan,
        QStringLiteral("DELETE FROM content_reference WHERE content_object_id=? AND ") + orphan,
        QStringLiteral("DELETE FROM content_object WHERE id=? AND ") + orphan,
    };
    for (qint64 object : objects) {
        for (const QString& sql : deletes) {
            // The id is bound three times: once for the row to delete and twice inside the orphan
            // condition.
            if (!runStatement(db, sql, {object, object, object}, &sqlErr))
                return refuse(err, status, QStringLiteral("approval_material_replaced_object_delete_failed:") + sqlErr,
                            500);
        }
    }
    return true;
}

// How long the materials of a pending approval are kept: the tenant's days, within 1 to 30.
bool readMaterialRetentionDays(const QSqlDatabase& db, qint64 tenantId, qint64* days, QString* err, int* status)
{
    // A tenant without a policy row is refused, not given a default. Stored values are pulled into
    // the range: 0 gives 1 day and 90 gives 30.
    VyrnStatement st(db, QStringLiteral("SELECT pending_approval_file_days FROM tenant_storage_policy "
                                        "WHERE tenant_id=?"));
    if (!approval_sql::run(st, {tenantId}))
        return refuse(err, status,
                    QStringLiteral("approval_material_retention_lookup_failed:") + approval_sql::errorText(st), 500);
    if (!st->next())
        return refuse(err, status, QStringLiteral("storage_policy_missing"), 500);
    *days = std::clamp<qint64>(st->value(0).toLongLong(), 1, 30);
    return true;
}

// The attachments' bytes the caller's account quota is to hold.
bool attachmentQuotaBytes(const QList<ApprovalAttachmentDraft>& drafts, qint64* quotaBytes, QString* err, int* status)
{
    // Adds to *quotaBytes, so the caller must start it at 0. The note does not count.
    for (const ApprovalAttachmentDraft& d : drafts) {
        if (d.materialKind != QLatin1String("attachment"))
            continue;
        // Tested by subtraction before adding, because the addition itself could overflow. The
        // test for a negative size comes first and keeps that subtraction in range.
        if (d.size < 0 || *quotaBytes > kInt64Max - d.size)
            return refuse(err, status, QStringLiteral("bad_approval_attachment_content"), 400);
        *quotaBytes += d.size;
    }
    return true;
}

// An admission that did not reserve; one without a code still refuses, as an empty id admits nothing.
bool refuseMaterialQuota(const AccountQuotaAdmission& admission, QString* err, int* status)
{
    const QString code =
        admission.errorCode.isEmpty() ? QStringLiteral("account_quota_reservation_failed") : admission.errorCode;
    // A full quota gives 507, another known quota refusal 409, and anything else, the substituted
    // code included, counts as an internal failure with 500.
    const int codeStatus = code == QLatin1String("account_quota_exceeded") ? 507
                           : isAccountQuotaRefusal(code)                   ? 409
                                                                           : 500;
    return refuse(err, status, code, codeStatus);
}

// The stored materials use the database volume's reservation, which is then given back.
bool consumeMaterialStorage(VyrnStorageControlService& storage, const QString& storageReservationId, qint64 estimate,
                            QString* err, int* status)
{
    QString storageErr;
    // The release runs only if the consumption succeeded, as the condition stops at the first
    // failure.
    if (!storage.consumeReservation(storageReservationId, QStringLiteral("database"), estimate, &storageErr) ||
        !storage.releaseReservationRole(storageReservationId, QStringLiteral("database"),
                                        QStringLiteral("approval_material_committed"), &storageErr))
        return refuse(err, status, storageErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : storageErr,
                    500);
    return true;
}

}  // namespace

// Replaces the note and attachments of one target. Checks, the reservation test and the scans come
// before the earlier materials are deleted; the rows follow, and the two reservations are settled
// last. It opens no transaction itself, so after a refusal midway the caller must roll back to
// restore what was deleted.
bool VyrnApprovalService::commitApprovalMaterials(const AuthUser& caller, const QString& approvalType,
                                                  const QString& targetType, const QString& targetId,
                                                  const QString& requestId, const QJsonObject& body,
                                                  const QString& storageReservationId, QString* err, int* status,
                                                  QList<DeferredApprovalMaterialScan>* deferredScans)
{
    const Hooks hooks = hooksForTesting();
    // A set hook takes over the whole commit, including the setting of err and status.
    if (hooks.commitMaterials)
        return hooks.commitMaterials(body, storageReservationId, err, status, deferredScans);
    if (status)
        *status = 200;
    // The request id is not tested, because materials may be committed without one.
    if (approvalType.isEmpty() || targetType.isEmpty() || targetId.isEmpty())
        return refuse(err, status, QStringLiteral("bad_approval_material_target"), 400);
    const MaterialTarget target{approvalType, targetType, targetId, requestId};

    QList<ApprovalAttachmentDraft> drafts;
    addNoteDraft(body, &drafts);
    const QJsonArray items = approvalAttachmentItems(body);
    qint64 estimate = 0;
    QString digest;
    if (!checkAttachmentDrafts(items, &drafts, &estimate, &digest, err, status))
        return false;
    VyrnStorageControlService storage(config, db);
    // A body with only a note has an estimate of 0, so it needs no database reservation here and
    // consumes none at the end.
    if (estimate > 0 &&
        !validateMaterialReservation(storage, caller, target, digest, storageReservationId, estimate, err, status))
        return false;
    // The ids are given before the scan because scan outcomes are recorded under them, and the
    // rows written later must carry the same ids.
    for (ApprovalAttachmentDraft& d : drafts)
        d.materialId = newTimeOrderedId();
    // The order matters: earlier materials are cleared only once every attachment was allowed.
    if (!scanAttachmentDrafts(config, db, caller, scannedAhead_, target, &drafts, deferredScans, err, status) ||
        !clearEarlierMaterials(db, caller, target, err, status))
        return false;
    // One time for all rows, so the materials of a commit share their creation time and the
    // attachments their expiry.
    const qint64 commitTime = QDateTime::currentSecsSinceEpoch();
    qint64 days = 0;
    qint64 quotaBytes = 0;
    if (!readMaterialRetentionDays(db, caller.tenantId, &days, err, status) ||
        !attachmentQuotaBytes(drafts, &quotaBytes, err, status))
        return false;

    // One account-quota reservation for the attachments, given back by the guard on any later refusal.
    VyrnAccountStorageService accounts(config, db);
    QString quotaReservation;
    // Declared after the account service it points to, so it is destroyed first on every return.
    // It stays empty when there are no attachment bytes to reserve.
    std::optional<AccountQuotaReservationGuard> quotaGuard;
    if (quotaBytes > 0) {
        // The whole batch is booked on the caller as one amount. The reservation lasts as long as
        // the materials are kept, at most 30 * 86400 = 2592000 seconds, and the fresh id gives
        // each commit its own key.
        const AccountQuotaAdmission admission = accounts.reserveInTransaction(
            caller.tenantId, caller.corpId, QMap<qint64, qint64>{{caller.userId, quotaBytes}},
            QStringLiteral("approval_attachment"), targetType, targetId,
            QStringLiteral("approval-attachment:%1").arg(newTimeOrderedId()), digest, days * kDaySeconds);
        if (!admission.errorCode.isEmpty() || admission.reservationId.isEmpty())
            return refuseMaterialQuota(admission, err, status);
        quotaReservation = admission.reservationId;
        quotaGuard.emplace(&accounts, quotaReservation);
    }

    // The context holds pointers to err, status and the caller, so it must not outlive this call.
    ApprovalMaterialStoreContext context;
    context.err = err;
    context.status = status;
    context.commitTime = commitTime;
    context.retentionDays = int(days);
    context.caller = &caller;
    context.requestId = requestId;
    context.approvalType = approvalType;
    context.targetType = targetType;
    context.targetId = targetId;
    for (ApprovalAttachmentDraft& d : drafts) {
        // The note has no item to read from. For an attachment this repeats the reading done in
        // the checks, on the same unchanged array.
        if (d.itemIndex >= 0)
            d.contentB64 = approvalAttachmentContentBase64(items.at(d.itemIndex).toObject());
        // The row writer has already set err and status when it gives false.
        if (!storeApprovalAttachmentContent(context, d))
            return false;
        // Text and bytes are dropped after each row, so memory shrinks as the loop goes on and
        // only one text is held at a time.
        d.contentB64 = QString();
        d.bytes = QByteArray();
    }

    if (!quotaReservation.isEmpty()) {
        QString quotaErr;
        // Committed only after all rows are written. If this fails, the guard is still armed and
        // gives the reservation back.
        if (!accounts.commitReservation(quotaReservation, QStringLiteral("approval_attachment_committed"), &quotaErr))
            return refuse(err, status,
                          quotaErr.isEmpty() ? QStringLiteral("account_quota_reservation_commit_failed") : quotaErr,
                          500);
        quotaGuard->dismiss();
    }
    // The estimate validated at the start is the amount consumed; a change to one must be made to
    // the other.
    return estimate <= 0 || consumeMaterialStorage(storage, storageReservationId, estimate, err, status);
}

// ---------------------------------------------------------------------------------------------------------------
// Row writer

bool VyrnApprovalService::storeApprovalAttachmentContent(const ApprovalMaterialStoreContext& c,
                                                         const ApprovalAttachmentDraft& d)
{
    // A note is a single material row. An attachment is four linked rows: material, content
    // object, artifact and reference.
    const bool attachment = d.materialKind == QLatin1String("attachment");
    const qint64 t = c.commitTime;
    QString sha;
    QVariant expires = nullInt();
    if (attachment) {
        // Null bytes mean the draft came without decoded content, so they are decoded from the
        // text here.
        const QByteArray bytes = d.bytes.isNull() ? decodeApprovalAttachmentContent(d.contentB64) : d.bytes;
        // Repeated here because size is written to the rows and must agree with the content, also
        // for a draft that was decoded just now.
        if (bytes.size() != d.size)
            return refuse(c.err, c.status, QStringLiteral("bad_approval_attachment_content"), 400);
        sha = d.sha256.isEmpty() ? sha256Hex(bytes) : d.sha256;
        // Only attachments expire; a note keeps NULL. With a commit time of 1000000 and 7 days the
        // value is 1000000 + 604800 = 1604800.
        expires = t + qint64(c.retentionDays) * kDaySeconds;
    }
    const AuthUser& caller = *c.caller;
    QString sqlErr;
    qint64 materialRow = 0;
    // There are 20 columns but 19 bound values, because public_share_visible is a literal 0. A
    // note fills text_value and leaves name, type, digest and content NULL; an attachment does the
    // reverse.
    if (!runStatement(db,
                      QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, request_id, "
                                     "approval_type, target_type, target_id, material_kind, text_value, name, "
                                     "mime_type, size, original_size, sha256, content_b64, material_expires_at, "
                                     "public_share_visible, created_by, created_at, updated_at) "
                                     "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,?) RETURNING id"),
                      {caller.corpId, caller.tenantId, d.materialId,
                       c.requestId.isEmpty() ? nullText() : QVariant(c.requestId), c.approvalType, c.targetType,
                       c.targetId, d.materialKind, attachment ? nullText() : QVariant(d.textValue),
                       attachment ? QVariant(d.name) : nullText(), attachment ? QVariant(d.mimeType) : nullText(),
                       attachment ? d.size : 0, attachment ? d.size : 0, attachment ? QVariant(sha) : nullText(),
                       attachment ? QVariant(d.contentB64) : nullText(), expires, caller.userId, t, t},
                      &sqlErr, nullptr, &materialRow))
        return refuse(c.err, c.status, QStringLiteral("approval_material_insert_failed:") + sqlErr, 500);
    if (!attachment)
        return true;

    qint64 objectRow = 0;
    // The material row comes first because its id is the object's origin_key. The object's id then
    // goes back into the material by the update below, so neither insert could carry both links.
    if (!runStatement(db,
                      QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, "
                                     "sha256, hash_scheme, origin_kind, origin_key, state, created_at, updated_at) "
                                     "VALUES(?,?,?,?,?,?,'whole-sha256-v0','approval_material',?,'active',?,?) RETURNING id"),
                      {QStringLiteral("approval-object:") + d.materialId, caller.corpId, caller.tenantId, config.nodeId,
                       d.size, sha, QString::number(materialRow), t, t},
                      &sqlErr, nullptr, &objectRow))
        return refuse(c.err, c.status, QStringLiteral("approval_content_object_insert_failed:") + sqlErr, 500);
    int changed = 0;
    // Exactly one row must change. Without this link the object would count as an orphan when the
    // materials are replaced.
    if (!runStatement(db, QStringLiteral("UPDATE approval_material SET content_object_id=? WHERE id=?"),
                      {objectRow, materialRow}, &sqlErr, &changed) ||
        changed != 1)
        return refuse(c.err, c.status, QStringLiteral("approval_content_object_bind_failed:") + sqlErr, 500);
    // The content lies in the material row itself, so the artifact's path names that row, such as
    // "sqlite:approval_material:42", and its physical size is 0 under the accounting kind
    // 'container'.
    if (!runStatement(db,
                      QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, "
                                     "artifact_type, external_path, volume_role, physical_accounting, physical_size, "
                                     "sha256, manifest_state, state, sole_retry_source, created_at, updated_at, "
                                     "committed_at, verified_at, last_used_at) VALUES(?,?,?,?,'approval_attachment',"
                                     "?,'database','container',0,?,'verified','verified',0,?,?,?,?,?)"),
                      {QStringLiteral("approval-artifact:") + d.materialId, objectRow, caller.corpId, caller.tenantId,
                       QStringLiteral("sqlite:approval_material:%1").arg(materialRow), sha, t, t, t, t, t},
                      &sqlErr))
        return refuse(c.err, c.status, QStringLiteral("approval_content_artifact_insert_failed:") + sqlErr, 500);
    // The reference_key is the material id, by which approvalReferenceRetentionSql finds the row
    // later. Reference and material start with the same expiry, and that statement aligns them
    // again after the decision.
    if (!runStatement(db,
                      QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, "
                                     "tenant_id, reference_type, reference_key, owner_user_id, active, created_at, "
                                     "updated_at, expires_at, policy_snapshot_json) "
                                     "VALUES(?,?,?,?,'approval',?,?,1,?,?,?,'{\"legalHold\":false}')"),
                      {QStringLiteral("approval-reference:") + d.materialId, objectRow, caller.corpId, caller.tenantId,
                       d.materialId, caller.userId, t, t, expires},
                      &sqlErr))
        return refuse(c.err, c.status, QStringLiteral("approval_content_reference_insert_failed:") + sqlErr, 500);
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Materials list

QJsonArray VyrnApprovalService::approvalMaterialsJson(qint64 tenantId, const QString& requestId,
                                                      const QJsonObject& payload, QString* err, int* status)
{
    // Notes come first, then the rows in order of insertion id. The Base64 content is not
    // selected, so listing does not load the files.
    VyrnStatement st(db, QStringLiteral("SELECT material_id, material_kind, COALESCE(text_value,''), "
                                        "COALESCE(name,''), COALESCE(mime_type,''), size, public_share_visible, "
                                        "created_at FROM approval_material WHERE tenant_id=? AND request_id=? "
                                        "ORDER BY CASE WHEN material_kind='note' THEN 0 ELSE 1 END, id"));
    // A failure returns an empty array, just like a request without materials; the caller must
    // tell them apart by err and status.
    if (!approval_sql::run(st, {tenantId, requestId})) {
        refuse(err, status, QStringLiteral("approval_material_query_failed:") + approval_sql::errorText(st), 500);
        return QJsonArray();
    }
    QJsonArray out;
    bool noteListed = false;
    while (st->next()) {
        const QString kind = st->value(1).toString();
        QJsonObject row{{QStringLiteral("materialId"), st->value(0).toString()},
                        {QStringLiteral("kind"), kind},
                        {QStringLiteral("materialKind"), kind},
                        {QStringLiteral("publicShareVisible"), st->value(6).toLongLong() != 0},
                        {QStringLiteral("createdAt"), st->value(7).toLongLong()}};
        // The two kinds carry different members: a note has text, while any other kind has name,
        // type, size and the preview flag.
        if (kind == QLatin1String("note")) {
            noteListed = true;
            row.insert(QStringLiteral("text"), st->value(2).toString());
        } else {
            const QString name = st->value(3).toString();
            const QString mimeType = st->value(4).toString();
            row.insert(QStringLiteral("name"), name);
            row.insert(QStringLiteral("mimeType"), mimeType);
            row.insert(QStringLiteral("size"), st->value(5).toLongLong());
            // Computed from name and type at each listing and not stored, so it follows the
            // current preview rules.
            row.insert(QStringLiteral("previewAvailable"), mimeInfoForFileName(name, mimeType).previewable);
        }
        out.append(row);
    }
    // A stored note takes precedence. The payload's note is used only when no note row was listed,
    // so a note is not shown twice.
    if (!noteListed) {
        const QString note = jsonStringValue(payload, QStringLiteral("approvalNote"),
                                             jsonStringValue(payload, QStringLiteral("approval_note"), {}))
                                 .trimmed();
        // Put in front to keep the note first. Its fixed materialId names no stored row, it has no
        // createdAt, and historicalPayloadFallback lets readers recognise it.
        if (!note.isEmpty())
            out.prepend(QJsonObject{{QStringLiteral("materialId"), QStringLiteral("payload-approval-note")},
                                    {QStringLiteral("kind"), QStringLiteral("note")},
                                    {QStringLiteral("materialKind"), QStringLiteral("note")},
                                    {QStringLiteral("text"), note},
                                    {QStringLiteral("publicShareVisible"), false},
                                    {QStringLiteral("historicalPayloadFallback"), true}});
    }
    return out;
}
