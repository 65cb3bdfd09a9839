// Library share creation: one share over a list of the caller's library files (any file of the tenant for an
// "admin"), protected by an extract code unless the caller asks for none, with one content reference per file and an
// approval request of three levels, written in one transaction together with the request and its materials.
#include "library/vyrn_library_extract.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"
#include "library/vyrn_file_policy_records.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_content.h"
#include "library/vyrn_library_download.h"
#include "library/vyrn_library_upload.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_approval_gate.h"
#include "task/vyrn_approval_levels.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>

#include <cmath>
#include <limits>

namespace
{

Q_LOGGING_CATEGORY(lcExtract, "zulvas.library.extract")

constexpr int kBeginAttempts = 5;
// Stored as the task id of the policy row and repeated in the approval payload and the reply,
// because a share of library files is tied to no real task.
const QString kLibraryTask = QStringLiteral("__library__");
// This text picks the number of approval levels and labels the request, its materials and the
// scans recorded after a rollback. Those uses have to agree, so a changed value must reach them
// all together.
const QString kApprovalType = QStringLiteral("file.extract");
const QString kTargetType = QStringLiteral("file_extract");

// checkShareFiles reads these columns by position, so their order is part of the contract. A
// deleted row is filtered out here and answers like an unknown id, and COALESCE turns a NULL
// storage key into the empty text that is tested later.
const QString kFileCheckSql =
    QStringLiteral("SELECT owner_user_id, name, size, COALESCE(storage_key, ''), status FROM file_library "
                   "WHERE tenant_id=? AND file_id=? AND status!='deleted'");
// The fourteen placeholders are filled by position in insertSharePolicy; a new column needs its
// value at the same place there. The approval state is a literal, so nothing from the request body
// can create a share that starts out approved.
const QString kInsertPolicySql = QStringLiteral(
    "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
    "extract_code_hash, extract_code_display, extract_count_limit, valid_until, recipient_scope, created_by, "
    "created_at, updated_at, approval_status, approved_at) "
    "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', NULL)");
// One reference per file, re-checked inside the transaction: only a ready row of the caller's tenant with a content
// object is selected. The newest task file of that content is found through the task_file content-object index.
const QString kReferenceUpsertSql = QStringLiteral(
    "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
    "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, expires_at, "
    "policy_snapshot_json) "
    "SELECT ?, f.content_object_id, f.corp_id, f.tenant_id, 'share', ?, ?, "
    "(SELECT tf.task_pk FROM task_file tf WHERE tf.content_object_id=f.content_object_id ORDER BY tf.id DESC "
    "LIMIT 1), "
    "(SELECT tf.id FROM task_file tf WHERE tf.content_object_id=f.content_object_id ORDER BY tf.id DESC LIMIT 1), "
    "1, ?, ?, ?, ? FROM file_library f "
    "WHERE f.tenant_id=? AND f.file_id=? AND f.status='ready' AND f.content_object_id IS NOT NULL "
    "ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET active=1, "
    "owner_user_id=excluded.owner_user_id, expires_at=excluded.expires_at, "
    "policy_snapshot_json=excluded.policy_snapshot_json, updated_at=excluded.updated_at, revoked_at=NULL, "
    "revoke_reason=NULL");
// The request id exists only after the policy row has been written and the request submitted, so
// it is filled in by this second statement.
const QString kApprovalLinkSql = QStringLiteral(
    "UPDATE file_outbound_policy SET approval_request_id=?, updated_at=? WHERE tenant_id=? AND policy_id=?");

// A null that still carries its integer type is bound as SQL NULL. It marks a share without an
// expiry, which keeps it apart from a stored 0.
QVariant nullInt()
{
    return QVariant(QMetaType(QMetaType::LongLong));
}

QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A JSON whole number within the 32-bit range.
bool jsonInt32(const QJsonValue& v, qint64* out)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // NaN fails the floor comparison, since it equals nothing, so it is refused along with
    // fractions. 3.0 gives 3, while 3.5 and 2147483648 are refused and leave *out untouched.
    if (std::floor(d) != d || d < double(std::numeric_limits<qint32>::min()) ||
        d > double(std::numeric_limits<qint32>::max()))
        return false;
    *out = qint64(d);
    return true;
}

// A JSON number as a 64-bit integer (the fraction dropped, clamped), a string trimmed and read as a decimal integer
// (0 when it is not one), anything else 0.
qint64 jsonInteger(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        if (std::isnan(d))
            return 0;
        // The literal rounds to 2^63 as a double, one more than the largest qint64. The test
        // therefore has to include equality, because converting such a value to an integer is
        // undefined in C++.
        if (d >= 9223372036854775807.0)
            return std::numeric_limits<qint64>::max();
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    if (v.isString()) {
        bool ok = false;
        // A text that overflows or has a fraction fails as a whole: "12.5" gives 0, although the
        // JSON number 12.5 gives 12.
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

bool isShareMode(const QString& mode)
{
    // The comparison is exact, letter case included, so "previewonly" is not a mode. The empty
    // text is not one either; readShareMode lets it through on its own.
    return mode == QLatin1String("download") || mode == QLatin1String("previewOnly") ||
           mode == QLatin1String("disabled");
}

// After a rollback of the later steps: the attachment scans made inside the transaction are recorded again. A failed
// record replaces the operation's error; a successful one keeps it.
struct FlushDeferredExtractScans {
    // These members are references. The list is still empty when the functor is built and is
    // filled later by commitMaterials, so the functor sees the final list but must not outlive the
    // locals of fileExtractCreate.
    const QList<DeferredApprovalMaterialScan>& scans;
    VyrnApprovalGate& approvals;
    const AuthUser& caller;
    const QString& policyId;
    QString* err;
    int* status;

    bool operator()() const
    {
        // With nothing deferred the answer is true, which tells the caller that its own error
        // stands.
        if (scans.isEmpty())
            return true;
        QString persistErr;
        int persistStatus = 200;
        // The caller must have rolled back first. Written while the transaction was still open,
        // these records would vanish with it.
        if (approvals.persistDeferredScans(caller, kApprovalType, kTargetType, policyId, scans, &persistErr,
                                           &persistStatus))
            return true;
        qCWarning(lcExtract) << "library share" << policyId
                             << "could not record its attachment scans again:" << persistErr;
        // A status below 400 cannot describe a failure, so it becomes 500, and an empty error text
        // gets a fixed code.
        refuseJson(err, status,
                   persistErr.isEmpty() ? QStringLiteral("antivirus_deferred_scan_persist_failed") : persistErr,
                   persistStatus >= 400 ? persistStatus : 500);
        return false;
    }
};

}  // namespace

bool jsonBoolFromKeys(const QJsonObject& body, const QStringList& keys, bool def)
{
    // The order of the keys is their priority. With "maybe" under the first key and 0 under the
    // second, the text decides nothing and the number then gives false.
    for (const QString& key : keys) {
        const QJsonValue v = body.value(key);
        if (v.isBool())
            return v.toBool();
        if (v.isDouble()) {
            qint64 n = 0;
            // A number ends the search even when it is unusable: 0.5 or 5000000000 gives false
            // here, and neither the later keys nor the default are consulted.
            return jsonInt32(v, &n) && n != 0;
        }
        if (v.isString()) {
            const QString t = v.toString().trimmed().toLower();
            if (t == QLatin1String("true") || t == QLatin1String("1") || t == QLatin1String("yes") ||
                t == QLatin1String("enabled"))
                return true;
            if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no") ||
                t == QLatin1String("disabled"))
                return false;
        }
    }
    return def;
}

QJsonArray approverUsernamesFromBody(const QJsonObject& body)
{
    QJsonArray out;
    // toArray() yields an empty array for an absent key or a value of another type, so such a body
    // falls through to the single-name keys below. Repeated names are kept.
    for (const QJsonValue& v : body.value(QStringLiteral("approverUsernames")).toArray()) {
        if (!v.isString())
            continue;
        const QString name = v.toString().trimmed();
        if (!name.isEmpty())
            out.append(name);
    }
    if (!out.isEmpty())
        return out;
    for (const QString& key : {QStringLiteral("approverUsername"), QStringLiteral("approver")}) {
        const QString name = jsonStringValue(body, key, QString());
        if (!name.isEmpty())
            return QJsonArray{name};
    }
    return out;
}

QString libraryShareCountTitle(int fileCount)
{
    return QStringLiteral("%1 个文件分享").arg(fileCount);
}

QString generateSixDigitExtractCode()
{
    // The 32-bit value is widened first because its product with 1000000 needs more than 32 bits.
    const quint64 value = QRandomGenerator::system()->generate();
    // The shift divides by 2^32, which maps the whole range onto 0 to 999999. 2147483648 gives
    // 500000, the largest value 4294967295 gives 999999, and 30065 gives 7, padded to "000007".
    return QStringLiteral("%1").arg((value * 1000000u) >> 32, 6, 10, QLatin1Char('0'));
}

namespace
{

bool refused(QString* err, int* status, const QString& code, int value)
{
    // Returning false from here lets a check set its error and leave in a single return statement.
    refuseJson(err, status, code, value);
    return false;
}

// The files a share lists, in order, with what its approval shows of them.
struct ShareFiles {
    // The three arrays grow together, so one index means the same file in each. After
    // checkShareFiles succeeds they hold at least one entry, which insertSharePolicy relies on
    // when it takes the first id.
    QJsonArray fileIds;
    QJsonArray fileNames;
    QJsonArray files;
    qint64 totalSize = 0;
};

// How the share may be used and what its approval asks.
struct ShareTerms {
    // The mode as the body gave it, possibly empty, goes into the reference snapshot. The resolved
    // mode beside it goes into the policy row.
    QString requestedMode;
    QString mode;
    // The plain code goes back to the creator in the reply; the policy row gets only the hash and
    // the sealed display form.
    QString code;
    bool codeRequired = false;
    // Both stored forms begin as typed nulls, so a share without a code writes SQL NULL into its
    // two code columns.
    QVariant codeHash{QMetaType(QMetaType::QByteArray)};
    QVariant codeDisplay{QMetaType(QMetaType::QString)};
    qint64 countLimit = 0;
    // Zero or a negative value means no expiry and becomes NULL in the expiry columns.
    qint64 validUntil = 0;
    int levels = 0;
    QJsonArray approvers;
    QString subject;
    QString note;
};

// A failure inside the transaction: the caller rolls back and answers it.
struct ShareRefusal {
    QString code;
    int status = 0;
};

bool refuseShare(ShareRefusal* refusal, const QString& code, int status)
{
    // The refusal is only noted here, so that the rollback comes before the answer is written.
    refusal->code = code;
    refusal->status = status;
    return false;
}

// The id list: fileIds, else the single fileId.
QJsonArray listedFileIds(const QJsonObject& body)
{
    QJsonArray listed = body.value(QStringLiteral("fileIds")).toArray();
    // An absent, empty or non-array "fileIds" lands here, so a caller sharing one file may send
    // just "fileId".
    if (listed.isEmpty()) {
        const QString single = jsonStringValue(body, QStringLiteral("fileId"), QString());
        if (!single.isEmpty())
            listed.append(single);
    }
    return listed;
}

// Every listed file, in order: the caller's own (any of the tenant for an admin), scanned clean and ready. A
// repeated id is checked and listed again.
bool checkShareFiles(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user, const QJsonArray& listed,
                     ShareFiles* out, QString* err, int* status)
{
    // The admin role lifts only the ownership test below. The lookup still filters by the caller's
    // tenant, so a file of another tenant stays "file_not_found" for an admin too.
    const bool admin = user.role == QLatin1String("admin");
    for (const QJsonValue& element : listed) {
        // Elements that are not text, or are blank, are skipped rather than refused: ["", 5, " F1
        // "] shares F1 alone.
        const QString fileId = element.isString() ? element.toString().trimmed() : QString();
        if (fileId.isEmpty())
            continue;
        qint64 owner = 0, size = 0;
        QString name, storageKey, fileStatus;
        {
            // The row is copied into locals inside this block, so the statement object is gone
            // before the scan gate uses the same connection.
            VyrnStatement st(db, kFileCheckSql);
            QSqlQuery& q = st.query();
            q.addBindValue(user.tenantId);
            q.addBindValue(fileId);
            if (!q.exec())
                return refused(err, status,
                               QStringLiteral("extract_file_lookup_failed:") + sqliteErrorText(q.lastError()), 500);
            if (!q.next())
                return refused(err, status, QStringLiteral("file_not_found"), 404);
            owner = q.value(0).toLongLong();
            name = q.value(1).toString();
            size = q.value(2).toLongLong();
            storageKey = q.value(3).toString();
            fileStatus = q.value(4).toString();
        }
        if (!admin && owner != user.userId)
            return refused(err, status, QStringLiteral("forbidden"), 403);
        // The remaining room is compared before adding, because a signed overflow is undefined.
        // With a total 100 below the maximum, a size of 100 still fits and 101 is refused.
        if (size < 0 || size > std::numeric_limits<qint64>::max() - out->totalSize)
            return refused(err, status, QStringLiteral("file_size_invalid"), 409);
        if (!checkLibraryFileScanGate(config, db, user.tenantId, fileId, fileStatus, storageKey, err, status))
            return false;
        // Passing the scan gate is not enough; the row must also be ready and have a storage key.
        // The reference insert tests readiness again, since the row can change before the
        // transaction starts.
        if (fileStatus != QLatin1String("ready") || storageKey.isEmpty())
            return refused(err, status, QStringLiteral("file_content_unavailable"), 409);
        out->fileIds.append(fileId);
        out->fileNames.append(name);
        out->files.append(QJsonObject{{QStringLiteral("fileId"), fileId},
                                      {QStringLiteral("name"), name},
                                      {QStringLiteral("size"), size},
                                      {QStringLiteral("sourceType"), QStringLiteral("library")}});
        // A file listed twice counts twice: 10 bytes named two times add 20 to the total shown to
        // the approvers.
        out->totalSize += size;
    }
    // This catches a list that was not empty but held nothing usable, such as one of blanks only,
    // which the caller's own test for an empty list lets pass.
    if (out->fileIds.isEmpty())
        return refused(err, status, QStringLiteral("missing_file_ids"), 400);
    return true;
}

// Mode, code and whether a code protects the share. A mode that is not one of the three is refused rather than
// widened to "download": a slip in the letter case must never give the most permissive share.
bool readShareMode(const QJsonObject& body, ShareTerms* terms, QString* err, int* status)
{
    terms->requestedMode = jsonStringValue(body, QStringLiteral("permissionMode"), QStringLiteral("download"));
    if (!terms->requestedMode.isEmpty() && !isShareMode(terms->requestedMode))
        return refused(err, status, QStringLiteral("bad_permission_mode"), 400);
    // An empty mode counts as none given and becomes "download"; only a non-empty unknown mode has
    // been refused above.
    terms->mode = terms->requestedMode.isEmpty() ? QStringLiteral("download") : terms->requestedMode;
    terms->code =
        jsonStringValue(body, QStringLiteral("extractCode"), jsonStringValue(body, QStringLiteral("code"), QString()));
    if (!terms->code.isEmpty() && !isValidExtractCodeForm(terms->code))
        return refused(err, status, QStringLiteral("bad_extract_code"), 400);
    // A supplied code always protects the share, even if the body also says that no code is
    // required. With neither a code nor a deciding flag the default is true, so leaving the choice
    // out gives a protected share.
    terms->codeRequired =
        !terms->code.isEmpty() ||
        jsonBoolFromKeys(body,
                         {QStringLiteral("extractCodeRequired"), QStringLiteral("extract_code_required"),
                          QStringLiteral("codeRequired"), QStringLiteral("code_required")},
                         true);
    return true;
}

// The code (six digits made up when none was given) and its two stored forms; no code when none is required.
void sealShareCode(const VyrnConfig& config, const QSqlDatabase& db, qint64 tenantId, const QString& policyId,
                   ShareTerms* terms)
{
    const VyrnFilePolicyService policies(config, db);
    if (terms->codeRequired) {
        if (terms->code.isEmpty())
            terms->code = generateSixDigitExtractCode();
        terms->codeHash = policies.extractCodeHash(terms->code);
        // The sealed form is made with the tenant and policy ids, so the policy id must be fixed
        // before this call and be the one stored in the row.
        terms->codeDisplay = sealExtractCodeDisplay(policies, tenantId, policyId, terms->code);
    } else {
        terms->code.clear();
    }
}

// Limit, expiry, levels, approvers, title and the note; false when the note is missing (nothing is written before).
bool readShareApproval(const QJsonObject& body, const ShareFiles& files, ShareTerms* terms, QString* err, int* status)
{
    // "count" is read only when "extractCountLimit" is not a whole 32-bit number. Text is not
    // converted here, so "5" under both keys ends as 0, unlike "validUntil", which accepts text.
    if (!jsonInt32(body.value(QStringLiteral("extractCountLimit")), &terms->countLimit) &&
        !jsonInt32(body.value(QStringLiteral("count")), &terms->countLimit))
        terms->countLimit = 0;
    // A negative limit is stored as 0 instead of being refused.
    terms->countLimit = std::max<qint64>(terms->countLimit, 0);
    terms->validUntil = jsonInteger(body.value(QStringLiteral("validUntil")));
    // The number of levels comes from the approval type alone; a level named in the body is not
    // read.
    terms->levels = approvalLevelsForKey(kApprovalType);
    terms->approvers = approverUsernamesFromBody(body);
    terms->subject =
        jsonStringValue(body, QStringLiteral("subject"), jsonStringValue(body, QStringLiteral("title"), QString()))
            .trimmed();
    // Without a title, a single file lends its name, and three listed entries give "3 个文件分享".
    // Repeated ids count as entries, so the same file listed twice gets the counted title.
    if (terms->subject.isEmpty())
        terms->subject = files.fileIds.size() == 1 ? files.fileNames.at(0).toString()
                                                   : libraryShareCountTitle(int(files.fileIds.size()));
    terms->note = jsonStringValue(body, QStringLiteral("approvalNote"),
                                  jsonStringValue(body, QStringLiteral("approval_note"), QString()))
                      .trimmed();
    if (terms->note.isEmpty())
        return refused(err, status, QStringLiteral("missing_approval_note"), 400);
    return true;
}

// The attachments and the named reservation of the request, as the approval gate reads them.
QJsonObject attachmentsOf(const QJsonObject& body, const QString& namedReservation, QJsonObject object)
{
    // This runs twice per share, over an empty object for the reservation and early scan and over
    // the payload when the materials are committed, so both steps see the same attachments. An
    // absent key stays absent, while a value that is not an array becomes an empty one.
    if (body.contains(QStringLiteral("approvalAttachments")))
        object.insert(QStringLiteral("approvalAttachments"),
                      body.value(QStringLiteral("approvalAttachments")).toArray());
    if (!namedReservation.isEmpty())
        object.insert(QStringLiteral("approvalStorageReservationId"), namedReservation);
    return object;
}

bool insertSharePolicy(const QSqlDatabase& db, const AuthUser& user, const QString& corpId, const QString& policyId,
                       const ShareFiles& files, const ShareTerms& terms, qint64 createdAt, const QVariant& expiry,
                       ShareRefusal* refusal)
{
    // The policy row has room for one file id and takes the first, so the complete list of a share
    // of several files is kept in this scope.
    const QJsonObject scope{{QStringLiteral("sourceType"), QStringLiteral("fileLibrary")},
                            {QStringLiteral("libraryFileIds"), files.fileIds},
                            {QStringLiteral("fileNames"), files.fileNames}};
    VyrnStatement st(db, kInsertPolicySql);
    QSqlQuery& q = st.query();
    // The values follow the column order of kInsertPolicySql exactly. The creation time is bound
    // twice, as created_at and updated_at.
    for (const QVariant& v : QVariantList{corpId, user.tenantId, policyId, kLibraryTask, files.fileIds.at(0).toString(),
                                          terms.mode, terms.codeHash, terms.codeDisplay, terms.countLimit, expiry,
                                          compactText(scope), user.userId, createdAt, createdAt})
        q.addBindValue(v);
    if (!q.exec()) {
        const QString text = sqliteErrorText(q.lastError());
        q.finish();
        return refuseShare(refusal, QStringLiteral("file_extract_create_failed:") + text, 500);
    }
    return true;
}

// One content reference per listed file.
bool insertShareReferences(const QSqlDatabase& db, const AuthUser& user, const QString& policyId,
                           const ShareFiles& files, const ShareTerms& terms, qint64 createdAt, const QVariant& expiry,
                           ShareRefusal* refusal)
{
    // The snapshot keeps "validUntil" as the number read from the body, so a share without expiry
    // shows 0 here while its expires_at column is NULL.
    const QString snapshot = compactText(QJsonObject{{QStringLiteral("policyId"), policyId},
                                                     {QStringLiteral("permissionMode"), terms.requestedMode},
                                                     {QStringLiteral("validUntil"), terms.validUntil}});
    for (const QJsonValue& id : files.fileIds) {
        VyrnStatement st(db, kReferenceUpsertSql);
        QSqlQuery& q = st.query();
        // The reference key joins policy and file, so policy P with file F gives "P:F". Two files
        // with the same content object therefore still get separate references.
        for (const QVariant& v : QVariantList{newPrefixedRandomId(QStringLiteral("CR")),
                                              QStringLiteral("%1:%2").arg(policyId, id.toString()), user.userId,
                                              createdAt, createdAt, expiry, snapshot, user.tenantId, id.toString()})
            q.addBindValue(v);
        if (!q.exec()) {
            const QString text = sqliteErrorText(q.lastError());
            q.finish();
            return refuseShare(refusal, QStringLiteral("file_extract_reference_failed:") + text, 500);
        }
        // An INSERT from a SELECT that finds no row succeeds and writes nothing, so a file that is
        // no longer ready shows up only in this count. An id listed twice takes the conflict
        // branch the second time and still counts as one row.
        if (q.numRowsAffected() != 1) {
            q.finish();
            return refuseShare(refusal, QStringLiteral("file_extract_content_object_missing"), 409);
        }
    }
    return true;
}

QJsonObject shareApprovalPayload(const QString& policyId, const ShareFiles& files, const ShareTerms& terms,
                                 const QJsonValue& collaboration)
{
    // The level is given both as a number and as text, so 3 levels appear as 3 and "level3".
    QJsonObject payload{{QStringLiteral("operation"), QStringLiteral("extract.create")},
                        {QStringLiteral("approvalScenario"), kApprovalType},
                        {QStringLiteral("requiredApprovalLevel"), terms.levels},
                        {QStringLiteral("policyId"), policyId},
                        {QStringLiteral("subject"), terms.subject},
                        {QStringLiteral("taskId"), kLibraryTask},
                        {QStringLiteral("fileIds"), files.fileIds},
                        {QStringLiteral("fileNames"), files.fileNames},
                        {QStringLiteral("files"), files.files},
                        {QStringLiteral("totalSize"), files.totalSize},
                        {QStringLiteral("approvalNote"), terms.note},
                        {QStringLiteral("approvalLevel"), QStringLiteral("level%1").arg(terms.levels)},
                        {QStringLiteral("approverUsernames"), terms.approvers}};
    // Only an object is copied into the payload; submitShareApproval passes whatever the body
    // holds under this key on to the request.
    if (collaboration.isObject())
        payload.insert(QStringLiteral("collaboration"), collaboration);
    return payload;
}

// The approval request, submitted inside the share's transaction.
bool submitShareApproval(VyrnApprovalGate& approvals, const AuthUser& user, const QJsonObject& body,
                         const QString& corpId, const QString& policyId, const QJsonObject& payload,
                         QString* requestId, ShareRefusal* refusal)
{
    // The request names the transaction as already open, since SQLite cannot nest one BEGIN inside
    // another. A later rollback then removes the request together with the share.
    QJsonObject request{{QStringLiteral("corpId"), corpId},
                        {QStringLiteral("approvalType"), kApprovalType},
                        {QStringLiteral("targetType"), kTargetType},
                        {QStringLiteral("targetId"), policyId},
                        {QStringLiteral("useExistingTransaction"), true},
                        {QStringLiteral("payload"), payload}};
    if (body.contains(QStringLiteral("collaboration")))
        request.insert(QStringLiteral("collaboration"), body.value(QStringLiteral("collaboration")));
    QString submitErr;
    int submitStatus = 200;
    const QJsonObject submitted = approvals.submit(user, request, &submitErr, &submitStatus);
    // The error text alone decides whether the submission failed, so the returned object is read
    // only after this test.
    if (!submitErr.isEmpty())
        return refuseShare(refusal, submitErr, submitStatus >= 400 ? submitStatus : 500);
    *requestId = jsonStringValue(submitted, QStringLiteral("requestId"), QString());
    return true;
}

// The share names its request: false with *ran telling a failed statement (its text in *text) from a missing row.
bool linkShareToRequest(const QSqlDatabase& db, const QString& requestId, qint64 tenantId, const QString& policyId,
                        bool* ran, QString* text)
{
    VyrnStatement st(db, kApprovalLinkSql);
    QSqlQuery& q = st.query();
    for (const QVariant& v : QVariantList{requestId, QDateTime::currentSecsSinceEpoch(), tenantId, policyId})
        q.addBindValue(v);
    *ran = q.exec();
    *text = *ran ? QString() : sqliteErrorText(q.lastError());
    // The row count is read before finish(), because an inactive query no longer reports it.
    const bool linked = *ran && q.numRowsAffected() == 1;
    q.finish();
    return linked;
}

QJsonObject shareReply(const QString& policyId, const ShareFiles& files, const ShareTerms& terms,
                       const QString& requestId)
{
    // A code made up by sealShareCode reaches the creator through this reply; "extractCode" is
    // empty when none is required. The link is a path without a host, and the share is still
    // pending when it is handed out.
    return QJsonObject{{QStringLiteral("policyId"), policyId},
                       {QStringLiteral("taskId"), kLibraryTask},
                       {QStringLiteral("fileIds"), files.fileIds},
                       {QStringLiteral("fileNames"), files.fileNames},
                       {QStringLiteral("extractCode"), terms.code},
                       {QStringLiteral("extractCodeRequired"), terms.codeRequired},
                       {QStringLiteral("extractCountLimit"), terms.countLimit},
                       {QStringLiteral("approvalStatus"), QStringLiteral("pending")},
                       {QStringLiteral("approvalRequestId"), requestId},
                       {QStringLiteral("subject"), terms.subject},
                       {QStringLiteral("link"), QStringLiteral("/web/extract/%1").arg(policyId)}};
}

}  // namespace

// The work runs in a fixed order: checks that write no share rows, then the storage reservation
// and the attachment scan, then one write transaction. A refusal before the reservation has
// nothing to undo. After it the guard returns the storage on each early exit, and a failure inside
// the transaction also rolls back the policy, references and request together.
QJsonObject VyrnFileStoreService::fileExtractCreate(const AuthUser& user, const QJsonObject& body, QString* err,
                                                    int* status)
{
    QJsonObject ruled;
    if (answerLibraryDownloadRuleIfSet(QStringLiteral("fileExtractCreate"), &user, body, nullptr, nullptr, &ruled, err,
                                       status))
        return ruled;

    QString corpId;
    if (!tenantCorpFromBody(user, body, &corpId, err, status))
        return {};
    const QJsonArray listed = listedFileIds(body);
    if (listed.isEmpty())
        return refuseJson(err, status, QStringLiteral("missing_file_ids"), 400);
    ShareFiles files;
    ShareTerms terms;
    // The files are checked before the mode and code, so when several things are wrong the file
    // error is the one answered.
    if (!checkShareFiles(config_, db_, user, listed, &files, err, status) || !readShareMode(body, &terms, err, status))
        return {};
    // The id is drawn before anything is stored because the sealed code, the reservation and the
    // approval request are all tied to it.
    const QString policyId = newPrefixedRandomId(QStringLiteral("EX"));
    sealShareCode(config_, db_, user.tenantId, policyId, &terms);
    // The default title needs the checked file names, so this has to follow checkShareFiles. It is
    // the last check of the body before storage is reserved.
    if (!readShareApproval(body, files, &terms, err, status))
        return {};

    // Storage for the attachments; from here on the guard gives it back unless the transaction commits.
    const QString namedReservation = jsonStringValue(body, QStringLiteral("approvalStorageReservationId"), QString());
    const QJsonObject attachmentCheck = attachmentsOf(body, namedReservation, QJsonObject());
    const std::unique_ptr<VyrnApprovalGate> approvals = openApprovalGate(config_, db_);
    QString reservationId;
    if (!approvals->ensureAttachmentReservation(user, kTargetType, policyId,
                                                QStringLiteral("file.extract:%1").arg(policyId), attachmentCheck,
                                                &reservationId, err, status))
        return {};
    VyrnStorageControlService storage(config_, db_);
    // The guard holds a pointer to the storage service and must be declared after it. Locals are
    // destroyed in reverse order, so the service still exists when the guard gives the reservation
    // back.
    LibraryUploadReservationGuard guard(&storage, reservationId);

    // clamd reads the attachments now, so that the transaction only records its verdicts.
    approvals->scanAttachmentsAhead(user, attachmentCheck);

    {
        QString beginErr;
        // An immediate transaction takes the write lock at once, so contention shows up here,
        // before anything is written, and not at the first insert.
        if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("file_extract_tx_begin_failed"), kBeginAttempts))
            return refuseJson(err, status, beginErr, 500);
    }
    QList<DeferredApprovalMaterialScan> deferredScans;
    const FlushDeferredExtractScans flush{deferredScans, *approvals, user, policyId, err, status};

    // The share, its references and its approval request.
    const qint64 createdAt = QDateTime::currentSecsSinceEpoch();
    const QVariant expiry = terms.validUntil > 0 ? QVariant(terms.validUntil) : nullInt();
    const QJsonObject payload =
        shareApprovalPayload(policyId, files, terms, body.value(QStringLiteral("collaboration")));
    ShareRefusal refusal;
    QString requestId;
    // The order matters and the first failure stops the chain: the request must point at a policy
    // that already exists. No scans have been deferred yet, so a plain rollback is enough here.
    if (!insertSharePolicy(db_, user, corpId, policyId, files, terms, createdAt, expiry, &refusal) ||
        !insertShareReferences(db_, user, policyId, files, terms, createdAt, expiry, &refusal) ||
        !submitShareApproval(*approvals, user, body, corpId, policyId, payload, &requestId, &refusal)) {
        db_.rollback();
        return refuseJson(err, status, refusal.code, refusal.status);
    }

    // The note and the attachments.
    {
        QString materialErr;
        int materialStatus = 200;
        if (!approvals->commitMaterials(user, kApprovalType, kTargetType, policyId, requestId,
                                        attachmentsOf(body, namedReservation, payload), reservationId, &materialErr,
                                        &materialStatus, &deferredScans)) {
            db_.rollback();
            // The material error is written first and flush() runs after it, so a failure to
            // record the scans replaces it. The two later failure paths reach the same result by
            // writing their error only when flush() succeeds.
            refuseJson(err, status, materialErr.isEmpty() ? QStringLiteral("approval_material_commit_failed") : materialErr,
                 materialStatus >= 400 ? materialStatus : 500);
            flush();
            return {};
        }
    }

    bool linkRan = false;
    QString linkText;
    // A share left without its request id could not be traced to its approval, so a missing row
    // undoes everything, just as a failed statement does. The two cases differ in code and status,
    // 409 against 500.
    if (!linkShareToRequest(db_, requestId, user.tenantId, policyId, &linkRan, &linkText)) {
        db_.rollback();
        if (flush())
            refuseJson(err, status,
                 linkRan ? QStringLiteral("file_extract_approval_link_missing")
                         : QStringLiteral("file_extract_approval_link_failed:") + linkText,
                 linkRan ? 409 : 500);
        return {};
    }

    if (!db_.commit()) {
        // The text is copied before the rollback, which is a further operation on the same
        // connection and may change its last error.
        const QString text = sqliteErrorText(db_.lastError());
        db_.rollback();
        if (flush())
            refuseJson(err, status, QStringLiteral("file_extract_tx_commit_failed:") + text, 500);
        return {};
    }
    // This must come after the successful commit. Marked earlier, the reservation would be kept
    // for a share that was rolled back; left out, storage in use by the attachments would be given
    // back.
    guard.markCommitted();
    // The log line carries ids and the file count but not the extract code.
    qCInfo(lcExtract) << "library share" << policyId << "of" << files.fileIds.size() << "file(s) created by user"
                      << user.userId << "and sent for approval" << requestId;
    if (status)
        *status = 200;
    return shareReply(policyId, files, terms, requestId);
}
