// Downloads of library files: under a share of library files (signed-in or anonymous, authorize or byte route) and as
// a resource of a project workspace. Every check runs without a transaction; the access generations of the file and
// of the share or resource are read before any check, so a revocation that lands while the checks run is seen by
// the byte response. Counting (grant use, download count, public rate window) happens only on the byte routes and
// only after every other check passed.
#include "library/vyrn_library_download.h"

#include "auth/vyrn_download_ticket.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_content.h"
#include "library/vyrn_library_extract.h"
#include "org/vyrn_tenant_scope.h"
#include "policy/vyrn_extract_grant.h"
#include "storage/vyrn_content_access.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>

namespace
{

Q_LOGGING_CATEGORY(lcLibraryDownload, "zulvas.library.download")

const QString kLibraryTask = QStringLiteral("__library__");
// Together with the window below this bounds anonymous byte requests only: fileExtractDownloadFile
// hands both to the public rate check in step 17, which signed-in callers and the authorize route
// never reach.
constexpr int kPublicBytesLimit = 60;
constexpr int kPublicBytesWindowSeconds = 60;

// The share with the file asked for, in one read: the file's columns are NULL when the tenant has no such file.
const char kPolicyFileSql[] =
    "SELECT p.corp_id, p.permission_mode, p.recipient_scope, p.valid_until, p.revoked_at IS NOT NULL, "
    "p.approval_status, COALESCE(length(p.extract_code_hash), 0)>0, p.extract_count_limit, f.file_id IS NOT NULL, "
    "f.name, f.size, f.mime_type, f.storage_key, f.status, COALESCE(f.content_object_id, 0), f.corp_id "
    "FROM file_outbound_policy p LEFT JOIN file_library f ON f.tenant_id=p.tenant_id AND f.file_id=? "
    "WHERE p.tenant_id=? AND p.policy_id=? AND p.task_id='__library__'";
// No tenant is bound, because an anonymous caller knows only the policy id and the tenant is what
// this read must find. Two rows are enough to tell a unique id from an ambiguous one, so the read
// stops there.
const QString kPublicActorSql = QStringLiteral("SELECT tenant_id, corp_id FROM file_outbound_policy WHERE policy_id=? "
                                               "AND task_id='__library__' ORDER BY id LIMIT 2");
// Candidates are the tenant's task files that share the library file's content object. The task
// addressed to this very library file comes first, then one whose file has a crypto row with a
// provider, then the highest task id. If task 5 is addressed to the library file, task 9 has a
// crypto row and task 12 has neither, 5 wins; without task 5 it is 9, although 12 is newer.
const QString kSourceTaskSql = QStringLiteral(
    "SELECT COALESCE(t.src_node, ''), COALESCE(t.task_id, ''), COALESCE(tf.file_id, ''), COALESCE(tf.id, 0) "
    "FROM file_library fl JOIN task_file tf ON tf.content_object_id=fl.content_object_id AND tf.status='F' "
    "JOIN task t ON t.id=tf.task_pk AND t.tenant_id=fl.tenant_id "
    "WHERE fl.tenant_id=:tenant_id AND fl.file_id=:file_id AND fl.status!='deleted' "
    "ORDER BY CASE WHEN t.dst_type='library' AND t.dst_address=:dst_address AND tf.file_id=fl.file_id THEN 0 "
    "ELSE 1 END, "
    "CASE WHEN EXISTS(SELECT 1 FROM task_file_crypto c WHERE c.file_pk=tf.id AND COALESCE(c.provider, '')<>'') "
    "THEN 0 ELSE 1 END, t.id DESC LIMIT 1");
const QString kTenantCorpSql = QStringLiteral("SELECT corp_id FROM tenant_corp WHERE id=?");
// Each condition is an inner join or a WHERE term, so an inactive workspace, a caller who is no
// active member, a deleted file or a resource that names another file all give the same result: no
// row. Nothing of the file is read for a caller who fails one of them.
const QString kGroupResourceSql = QStringLiteral(
    "SELECT f.name, f.size, COALESCE(f.mime_type, ''), COALESCE(f.storage_key, ''), f.status, r.permission_mode, "
    "COALESCE(f.content_object_id, 0), f.corp_id FROM project_workspace_resource r "
    "JOIN project_workspace w ON w.tenant_id=r.tenant_id AND w.workspace_id=r.workspace_id AND w.status='active' "
    "JOIN project_workspace_member m ON m.tenant_id=r.tenant_id AND m.workspace_id=r.workspace_id "
    "AND m.user_id=:member_user_id AND m.status='active' "
    "JOIN file_library f ON f.tenant_id=r.tenant_id AND r.file_id=f.file_id AND f.status!='deleted' "
    "WHERE r.tenant_id=:tenant_id AND r.workspace_id=:workspace_id AND r.id=:resource_pk "
    "AND r.resource_type='libraryFile' AND r.file_id=:file_id LIMIT 1");

// Guards the object behind rule(). Hold it while touching the returned reference, and copy the
// rule out before calling it.
QMutex ruleMutex;
VyrnLibraryDownloadRule& rule()
{
    // Built on first use, so a rule can be set from code that runs before this unit's own globals
    // are initialised.
    static VyrnLibraryDownloadRule r;
    return r;
}

// A text member, else (absent, or neither text nor number) the fallback key's.
QString textWithFallback(const QJsonObject& body, const QString& key, const QString& fallback)
{
    // A text that is present but blank still wins over the fallback: {"policyId": "", "id": "p1"}
    // yields an empty id, which the callers refuse with 400 instead of quietly using "p1".
    return jsonStringValue(body, key, jsonStringValue(body, fallback, QString()));
}

// Whether "libraryFileIds" of a JSON object text holds fileId as one of its text elements (each trimmed); anything
// else holds nothing. Stops at the first match without copying the list: a share may list many files.
bool libraryScopeHolds(const QString& scopeText, const QString& fileId)
{
    // Without this, a list element made of blanks would trim to nothing and match an empty id.
    if (fileId.isEmpty())
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(scopeText.toUtf8());
    if (!doc.isObject())
        return false;
    // A missing member or one that is not an array turns into an empty array, so a malformed scope
    // grants no file.
    const QJsonArray ids = doc.object().value(QLatin1String("libraryFileIds")).toArray();
    for (auto it = ids.cbegin(); it != ids.cend(); ++it) {
        // Elements are trimmed, the wanted id is not: " f1 " in the list matches "f1", while the
        // number 7 does not match "7". The view points into the temporary that toString() returns,
        // which lives only to the end of this condition, so it must not be stored in a variable.
        if (it->isString() && QStringView(it->toString()).trimmed() == fileId)
            return true;
    }
    return false;
}

QString segment(const QString& text)
{
    // Slashes and question marks in an id are encoded too, so "a/b" becomes "a%2Fb" and stays one
    // path segment. The encoded form is plain ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// What the checks of both kinds read of the library row, and what they hand on.
struct LibraryFileRow {
    QString name;
    qint64 size = 0;
    QString mimeType;
    // Relative to dataRoot or absolute. It is turned into a path by libraryContentPath and is not
    // copied into the download record.
    QString storageKey;
    // Only "ready" leads to a download; "deleted" is answered as if the file did not exist.
    QString status;
    // 0 stands for a row without a content object, since both queries turn NULL into 0; the checks
    // ask for at least 1.
    qint64 contentObjectId = 0;
    // The corp of the library row. It can differ in source from the corp of the share, which is
    // read separately and used when a download without a code is counted.
    QString corpId;
};

// The record a passed check hands to the byte route; `policyId` is empty for a workspace resource.
void fillDownloadRecord(VyrnFileLibraryDownload* out, const QString& policyId, const QString& fileId,
                        const LibraryFileRow& file, const QString& contentPath, const QString& downloadUrl,
                        const QString& referenceKey, qint64 tenantId, qint64 fileGeneration, qint64 entryGeneration)
{
    // Sets each field listed here and leaves the others alone, so what a caller put into the
    // record beforehand, such as checkFileAccess, survives.
    out->policyId = policyId;
    out->fileId = fileId;
    out->fileName = file.name;
    out->mimeType = file.mimeType;
    out->contentPath = contentPath;
    out->downloadUrl = downloadUrl;
    out->corpId = file.corpId;
    out->referenceKey = referenceKey;
    out->tenantId = tenantId;
    out->contentObjectId = file.contentObjectId;
    // These are the generations read before the checks, passed through unchanged. If the file
    // stood at 4 then and a revocation during the checks moved it to 5, the record must still say
    // 4; reading it afresh here would hide that revocation from the byte response.
    out->fileAccessGeneration = fileGeneration;
    out->entryAccessGeneration = entryGeneration;
    out->size = file.size;
}

}  // namespace

// Replaces the answer of the download methods below for the whole process. A rule whose answer is
// empty brings the real checks back.
void setLibraryDownloadRuleForTesting(VyrnLibraryDownloadRule r)
{
    QMutexLocker lock(&ruleMutex);
    rule() = std::move(r);
}

// Returns nullopt when no rule is set, which tells the caller to go on with its own checks; any
// other result is final. The public methods pass a null user, because their actor is not resolved
// yet, and outputs an operation does not have are null as well, so a rule must be ready for nulls.
std::optional<bool> answerLibraryDownloadRuleIfSet(const QString& operation, const AuthUser* user,
                                                   const QJsonObject& body, VyrnFileLibraryDownload* library,
                                                   VyrnTaskExtractDownload* task, QJsonObject* result, QString* err,
                                                   int* status)
{
    VyrnLibraryDownloadRule current;
    {
        // The rule is copied under the lock and called after it is released. QMutex is not
        // recursive, so a rule that called back into one of these methods, or set another rule,
        // would otherwise deadlock.
        QMutexLocker lock(&ruleMutex);
        current = rule();
    }
    if (!current.answer)
        return std::nullopt;
    const bool answered = current.answer(operation, user, body, library, task, result, err, status);
    // The JSON methods return this object whether the rule agreed or refused, so a refusal must
    // not leave a half-filled reply in it.
    if (!answered && result)
        *result = QJsonObject();
    return answered;
}

// For policy "p1", file "f1" and grant "g1" a public caller gets
// /public/extract/library/p1/f1?grantId=g1; a signed-in one gets the same without the leading
// /public. An empty grant leaves the query off.
QString libraryShareDownloadUrl(bool publicCaller, const QString& policyId, const QString& fileId,
                                const QString& grantId)
{
    // The parts go in through one arg() call on purpose. Chained calls would scan the text already
    // inserted, and the "%2" of an encoded "a%2Fb" would then be taken for a placeholder.
    const QString url =
        QStringLiteral("%1/%2/%3")
            .arg(publicCaller ? QStringLiteral("/public/extract/library") : QStringLiteral("/extract/library"),
                 segment(policyId), segment(fileId));
    if (grantId.isEmpty())
        return url;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("grantId"), grantId);
    return QStringLiteral("%1?%2").arg(url, query.toString(QUrl::FullyEncoded));
}

// Ties the ticket to tenant, corp, share, file and grant, then appends it to path. The path must
// not have a query yet, because "?ticket=" is added as it stands. On failure the url output is
// untouched, status is 500 and the error is the one the issuing call gave.
bool shareTicketDownloadUrl(QSqlDatabase db, const QString& path, qint64 tenantId, const QString& corpId,
                            const QString& policyId, const QString& fileId, const QString& grantId, QString* url,
                            QString* err, int* status)
{
    VyrnDownloadTicketGrant grant;
    grant.kind = QStringLiteral("share");
    grant.tenantId = tenantId;
    grant.corpId = corpId;
    grant.scopeId = policyId;
    grant.fileId = fileId;
    grant.grantId = grantId;
    QString ticket;
    if (!issueDownloadTicket(db, grant, &ticket, err)) {
        if (status)
            *status = 500;
        return false;
    }
    if (url)
        *url = path + QStringLiteral("?ticket=") + ticket;
    return true;
}

// For workspace "w1", resource "7" and file "f1" this gives /group-resource/download/w1/7/f1. No
// grant goes along, since access rests on the membership that groupResourceDownloadFile reads at
// each call.
QString groupResourceDownloadUrl(const QString& groupId, const QString& resourceId, const QString& fileId)
{
    return QStringLiteral("/group-resource/download/%1/%2/%3")
        .arg(segment(groupId), segment(resourceId), segment(fileId));
}

// True says only that the lookup did not fail. When no task carries the content the result is
// still true and *out holds its default values, so the caller has to look at the fields, as
// libraryContentPath does.
bool libraryFileSourceTask(QSqlDatabase db, qint64 tenantId, const QString& fileId, LibrarySourceTaskFile* out,
                           QString* err, int* status)
{
    LibrarySourceTaskFile found;
    // Cleared before anything else, so neither an early return nor a failed query leaves the
    // values of an earlier lookup behind.
    if (out)
        *out = found;
    if (tenantId < 1 || fileId.isEmpty())
        return true;
    VyrnStatement st(db, kSourceTaskSql);
    QSqlQuery& q = st.query();
    q.bindValue(QStringLiteral(":tenant_id"), tenantId);
    q.bindValue(QStringLiteral(":file_id"), fileId);
    // Must have the form in which tasks to the library store their address, "library:f1" for file
    // "f1"; otherwise the first preference of the query's ordering never applies.
    q.bindValue(QStringLiteral(":dst_address"), QStringLiteral("library:") + fileId);
    if (!q.exec())
        return refuse(err, status,
                      QStringLiteral("library_source_task_lookup_failed:") + sqliteErrorText(q.lastError()), 500);
    if (!q.next())
        return true;
    found.srcNode = q.value(0).toString();
    found.taskId = q.value(1).toString();
    found.fileId = q.value(2).toString();
    found.filePk = q.value(3).toLongLong();
    if (out)
        *out = found;
    return true;
}

// Returns the stored file when it is there, else a plain copy prepared from a task that carries
// the same content. An empty result means refused, with error and status already set, so callers
// just return.
QString VyrnFileStoreService::libraryContentPath(QSqlDatabase db, qint64 tenantId, const QString& fileId,
                                                 const QString& storageKey, QString* err, int* status)
{
    const auto unavailable = [err, status]() {
        refuse(err, status, QStringLiteral("file_content_unavailable"), 409);
        return QString();
    };
    if (storageKey.isEmpty())
        return unavailable();
    // A key never leads out of dataRoot: library rows also come from peer nodes, so "../" or a foreign absolute path
    // is refused rather than followed, before anything is read.
    const QString root = QDir::cleanPath(QDir(config_.dataRoot).absolutePath());
    // An absolute key stays as it is and ".." is folded away. With dataRoot /data,
    // "library/a/../b" becomes /data/library/b, while "../etc/x" becomes /etc/x and fails the next
    // check.
    const QString lexical = QDir::cleanPath(QDir(root).absoluteFilePath(storageKey));
    // The slash is part of the comparison so that /data2/x does not pass for a path below /data.
    // An empty dataRoot is refused outright, because QDir would take it as the working directory
    // and the comparison would then accept keys below that.
    if (config_.dataRoot.isEmpty() || !lexical.startsWith(root + QLatin1Char('/'))) {
        qCWarning(lcLibraryDownload) << "library storage key outside the data root refused for tenant" << tenantId
                                     << ":" << storageKey;
        return unavailable();
    }
    bool regularFile = false;
    // Unlike the textual check above, this follows links. It returns an empty path both for a
    // missing file and for one whose real place is outside the root; the branches below tell the
    // two apart by asking whether the textual path exists.
    const QString stored = libraryContentFilePath(config_, storageKey, &regularFile);
    if (!stored.isEmpty()) {
        // Something that exists inside the root but is not a regular file, such as a directory, is
        // not served; it goes on to the preparation like a missing file.
        if (regularFile)
            return stored;
    } else if (QFileInfo::exists(lexical)) {
        // It exists, yet its real path lies elsewhere (a link out of the data root).
        qCWarning(lcLibraryDownload) << "library storage key resolving outside the data root refused for tenant"
                                     << tenantId << ":" << storageKey;
        return unavailable();
    }

    // From here the stored file is not usable. A plain copy can replace it only when both settings
    // are on, otherwise the answer is final.
    if (!config_.crypto.enabled || !config_.crypto.decryptOnDownload)
        return unavailable();
    LibrarySourceTaskFile source;
    if (!libraryFileSourceTask(db, tenantId, fileId, &source, err, status))
        return QString();
    // Catches a lookup that found no task, and also a row with NULL columns, which the query turns
    // into empty texts and 0. All four values are needed to name the file to the preparation.
    if (source.filePk < 1 || source.srcNode.isEmpty() || source.taskId.isEmpty() || source.fileId.isEmpty())
        return unavailable();
    QString corpId;
    {
        VyrnStatement st(db, kTenantCorpSql);
        QSqlQuery& q = st.query();
        q.addBindValue(tenantId);
        // The corp comes from the tenant row, not from the caller. A failed query and an unknown
        // tenant are both answered as unavailable content.
        if (!q.exec() || !q.next())
            return unavailable();
        corpId = q.value(0).toString();
    }
    // A call that succeeds does not mean the copy is there. This state separates a finished copy,
    // one that waits for storage and one that is not ready for another reason.
    VyrnFilePreparationState prepared;
    QString prepareErr;
    if (!VyrnTaskService(config_, db)
             .prepareDownloadPlain(source.filePk, source.srcNode, tenantId, corpId, source.taskId, source.fileId, true,
                                   &prepared, &prepareErr)) {
        refuse(err, status, prepareErr.isEmpty() ? QStringLiteral("file_content_unavailable") : prepareErr, 409);
        return QString();
    }
    // The ready flag alone is not enough: the copy has to be on disk at this moment, or the caller
    // would get a path it cannot open.
    if (prepared.ready && !prepared.plainPath.isEmpty() && QFileInfo(prepared.plainPath).isFile())
        return prepared.plainPath;
    // The copy waits for room on the data volume: a storage refusal the caller may try again, not content that is
    // gone. The preparation goes on by itself once space returns.
    QString storageCode;
    if (preparationWaitsForStorage(prepared, &storageCode)) {
        refuse(err, status, storageCode, 507);
        return QString();
    }
    // Reached by a copy that is not ready for a reason other than storage, and by one reported
    // ready whose file is missing.
    return unavailable();
}

// Derives the tenant and corp of an anonymous caller from the share named in the body. Whether
// that share is revoked, expired or covers the file is not looked at here; fileExtractDownloadFile
// checks it for the resolved actor.
bool VyrnFileStoreService::resolvePublicLibraryExtractActor(const QJsonObject& body, AuthUser* actor, QString* err,
                                                            int* status)
{
    if (status)
        *status = 200;
    const QString policyId = textWithFallback(body, QStringLiteral("policyId"), QStringLiteral("id"));
    if (policyId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_policy_id"), 400);
    qint64 tenantId = 0;
    QString corpId;
    {
        VyrnStatement st(db_, kPublicActorSql);
        QSqlQuery& q = st.query();
        q.addBindValue(policyId);
        if (!q.exec())
            return refuse(err, status, QStringLiteral("extract_policy_lookup_failed:") + sqliteErrorText(q.lastError()),
                          500);
        if (!q.next())
            return refuse(err, status, QStringLiteral("policy_not_found"), 404);
        tenantId = q.value(0).toLongLong();
        corpId = q.value(1).toString();
        // A second row leaves open which share is meant. Taking the first would pick the tenant by
        // row order, so the request is refused.
        if (q.next())
            return refuse(err, status, QStringLiteral("policy_ambiguous"), 409);
    }
    return makePublicExtractActor(tenantId, corpId, actor, err, status);
}

// Serves both routes. With consuming false it only tells whether a download would be allowed; with
// true it also takes one from the grant or the share's count. The first failed check decides the
// answer, so the order is visible to callers: an approved share that has expired, asked for a file
// outside its scope, answers policy_expired and not file_not_in_extract_policy.
bool VyrnFileStoreService::fileExtractDownloadFile(const AuthUser& user, const QJsonObject& body, bool consuming,
                                                   VyrnFileLibraryDownload* out, QString* err, int* status)
{
    if (const std::optional<bool> ruled = answerLibraryDownloadRuleIfSet(
            QStringLiteral("fileExtractDownloadFile"), &user, body, out, nullptr, nullptr, err, status))
        return *ruled;
    if (status)
        *status = 200;
    const bool publicActor = user.plane == QLatin1String("public");
    // 1. The actor.
    if (publicActor) {
        // A public actor brings its tenant and corp from resolvePublicLibraryExtractActor. An
        // actor without them cannot be matched to a share and is refused before any lookup.
        if (user.tenantId < 1 || user.corpId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_public_grant_context"), 403);
    } else {
        // Needed only as an output: the call is made for its refusal, and the later steps work
        // with user.tenantId.
        QString corpId;
        if (!tenantCorpFromBody(user, body, &corpId, err, status))
            return false;
    }
    // 2.
    const QString policyId = textWithFallback(body, QStringLiteral("policyId"), QStringLiteral("id"));
    // Optional at this point. Only a share with an extract code insists on it, in step 10.
    const QString grantId = jsonStringValue(body, QStringLiteral("grantId"), QString());
    // There is no fallback key here, because "id" already stands for the policy in this request.
    const QString fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    if (policyId.isEmpty() || fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
    // 3. Before any check.
    const QString referenceKey = QStringLiteral("share:") + policyId;
    const qint64 fileGeneration = currentFileAccessGeneration(user.tenantId, fileId);
    // The key must have exactly the form that fileDel builds for a share, "share:" and the policy
    // id. With another spelling a revocation would not reach the downloads running under this
    // share.
    const qint64 entryGeneration = currentEntryAccessGeneration(user.tenantId, referenceKey);

    // 4. The share, and with it the library row of step 12. The checks' lookups share one read snapshot, ended
    // before anything can be written.
    VyrnReadSnapshot snapshot(db_);
    QString policyCorp, mode, approval, scopeText;
    qint64 validUntil = 0, countLimit = 0;
    bool revoked = false, hasCode = false, fileFound = false;
    LibraryFileRow file;
    {
        VyrnPointRead q(db_, kPolicyFileSql);
        // The file id comes first because its placeholder stands in the join, ahead of those in
        // the WHERE clause.
        q.bind(1, fileId);
        q.bind(2, user.tenantId);
        q.bind(3, policyId);
        const bool found = q.next();
        // Failure is tested before absence, since next() gives false for both; the other way round
        // a database error would be reported as policy_not_found.
        if (!q.isPrepared() || q.failed())
            return refuse(err, status, QStringLiteral("extract_policy_lookup_failed:") + sqliteErrorText(q.lastError()),
                          500);
        if (!found)
            return refuse(err, status, QStringLiteral("policy_not_found"), 404);
        policyCorp = q.text(0);
        mode = q.text(1);
        scopeText = q.text(2);
        validUntil = q.int64(3);
        revoked = q.int64(4) != 0;
        approval = q.text(5);
        hasCode = q.int64(6) != 0;
        countLimit = q.int64(7);
        // Only noted here. The refusal waits until step 12, so a caller whom the share does not
        // admit gets the share's refusal and learns nothing about the file. Until then the file
        // fields may hold nothing but empty values.
        fileFound = q.int64(8) != 0;
        file.name = q.text(9);
        file.size = q.int64(10);
        file.mimeType = q.text(11);
        file.storageKey = q.text(12);
        file.status = q.text(13);
        file.contentObjectId = q.int64(14);
        file.corpId = q.text(15);
    }
    // 5.
    const bool previewRequested = jsonBoolFromKeys(
        body, {QStringLiteral("preview"), QStringLiteral("previewOnly"), QStringLiteral("preview_only")}, false);
    // Read once, so that expiry, grant validation and counting all judge by the same second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // 6, 7.
    if (!checkExtractPolicyAccess(revoked, approval, err, status))
        return false;
    // 0 means the share has no end. The last second still counts: with valid_until 1000 a request
    // at 1000 passes and one at 1001 is refused.
    if (validUntil > 0 && validUntil < now)
        return refuse(err, status, QStringLiteral("policy_expired"), 403);
    // 8.
    if (mode == QLatin1String("previewOnly") && !previewRequested)
        return refuse(err, status, QStringLiteral("preview_only_download_denied"), 403);
    // Lists the modes that are allowed, so an empty or unknown mode ends here.
    if (mode != QLatin1String("download") && mode != QLatin1String("previewOnly"))
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    // 9.
    if (!libraryScopeHolds(scopeText, fileId))
        return refuse(err, status, QStringLiteral("file_not_in_extract_policy"), 403);
    // 10.
    if (hasCode) {
        if (grantId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
        // Validates without using the grant up. The byte route consumes it in step 18, so a file
        // that then turns out to be blocked or unavailable does not cost the recipient a download.
        // Library shares have no task of their own, hence the fixed task id.
        if (!validateExtractGrant(db_, user.tenantId, policyId, grantId, user.userId, kLibraryTask, fileId, now, err,
                                  status))
            return false;
    }
    // 11. The byte routes count atomically in step 18 instead.
    if (!consuming && !checkExtractDownloadRemaining(db_, user.tenantId, policyId, fileId, countLimit, err, status))
        return false;
    // 12.
    if (!fileFound)
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    if (file.status == QLatin1String("deleted"))
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    // 13, 14.
    if (!checkLibraryFileScanGate(config_, db_, user.tenantId, fileId, file.status, file.storageKey, err, status))
        return false;
    // The gate above lets a file with an unsettled scan pass as long as it is not ready and
    // stored, so this check must follow it: it stops such a file before its content is looked for.
    if (file.storageKey.isEmpty() || file.status != QLatin1String("ready") || file.contentObjectId < 1)
        return refuse(err, status, QStringLiteral("file_content_unavailable"), 409);
    // 15, 16. The source task is looked up only when the stored content is gone and a plain copy may be prepared,
    // which writes: the snapshot ends first.
    snapshot.end();
    const QString contentPath = libraryContentPath(db_, user.tenantId, fileId, file.storageKey, err, status);
    // Error and status were set by the call, including 507 when the copy waits for storage, and
    // must reach the caller unchanged.
    if (contentPath.isEmpty())
        return false;
    if (consuming) {
        // 17. Anonymous byte requests only; a grant id counts as a session of its own only once validated.
        if (publicActor && !checkPublicExtractRateLimit(
                               db_, user.tenantId, user.corpId, policyId,
                               jsonStringValue(body, QStringLiteral("_publicClientIp"), QString()),
                               publicExtractRateSession(QStringLiteral("bytes"), grantId, hasCode),
                               QStringLiteral("bytes"), kPublicBytesLimit, kPublicBytesWindowSeconds, err, status))
            return false;
        // 18.
        const bool counted = hasCode ? consumeExtractGrant(db_, user.tenantId, policyId, grantId, user.userId,
                                                           kLibraryTask, fileId, now, err, status)
                                     : consumeExtractDownloadCount(db_, policyCorp, user.tenantId, policyId, fileId,
                                                                   countLimit, now, err, status);
        // The last step that can refuse. The rate limit and the content lookup come before it, so
        // a counted download is not lost to a later check.
        if (!counted)
            return false;
    }
    // 19.
    if (out)
        fillDownloadRecord(out, policyId, fileId, file, contentPath,
                           libraryShareDownloadUrl(user.role == QLatin1String("public"), policyId, fileId, grantId),
                           referenceKey, user.tenantId, fileGeneration, entryGeneration);
    if (status)
        *status = 200;
    return true;
}

// The authorize step: it passes consuming as false, so asking for a link any number of times uses
// up no download. The reply takes the link and the file's description from the record, while the
// path on disk stays on the server.
QJsonObject VyrnFileStoreService::fileExtractDownload(const AuthUser& user, const QJsonObject& body, QString* err,
                                                      int* status)
{
    QJsonObject ruled;
    if (answerLibraryDownloadRuleIfSet(QStringLiteral("fileExtractDownload"), &user, body, nullptr, nullptr, &ruled,
                                       err, status))
        return ruled;
    VyrnFileLibraryDownload record;
    record.checkFileAccess = true;
    if (!fileExtractDownloadFile(user, body, false, &record, err, status))
        return {};
    QJsonObject reply{
        {QStringLiteral("policyId"), record.policyId}, {QStringLiteral("fileId"), record.fileId},
        {QStringLiteral("fileName"), record.fileName}, {QStringLiteral("size"), record.size},
        {QStringLiteral("mimeType"), record.mimeType}, {QStringLiteral("downloadUrl"), record.downloadUrl}};
    const QString grantId = jsonStringValue(body, QStringLiteral("grantId"), QString());
    if (!grantId.isEmpty())
        reply.insert(QStringLiteral("grantId"), grantId);
    return reply;
}

QJsonObject VyrnFileStoreService::fileExtractDownloadPublic(const QJsonObject& body, QString* err, int* status)
{
    QJsonObject ruled;
    if (answerLibraryDownloadRuleIfSet(QStringLiteral("fileExtractDownloadPublic"), nullptr, body, nullptr, nullptr,
                                       &ruled, err, status))
        return ruled;
    AuthUser actor;
    // The share decides who the anonymous caller is; only with that actor can the signed-in method
    // be reused.
    if (!resolvePublicLibraryExtractActor(body, &actor, err, status))
        return {};
    QJsonObject asActor = body;
    // Replaces whatever corp the request named by the share's own, so the body agrees with the
    // actor.
    asActor.insert(QStringLiteral("corpId"), actor.corpId);
    QJsonObject reply = fileExtractDownload(actor, asActor, err, status);
    // The browser's link carries a ticket for this one file instead of the grant.
    const QString grantId = jsonStringValue(body, QStringLiteral("grantId"), QString());
    // An empty reply or a set error is a refusal and goes back as it is. Without a grant there is
    // nothing to hide, so the plain link from fileExtractDownload stays.
    if (!reply.isEmpty() && (!err || err->isEmpty()) && !grantId.isEmpty()) {
        const QString policyId = jsonStringValue(body, QStringLiteral("policyId"), QString());
        const QString fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
        QString url;
        // The base link is built with an empty grant, which keeps the grant out of it and leaves
        // the query free for the ticket. If no ticket can be issued the whole reply is dropped,
        // rather than returned with the link that shows the grant.
        if (!shareTicketDownloadUrl(db_, libraryShareDownloadUrl(true, policyId, fileId, QString()), actor.tenantId,
                                    actor.corpId, policyId, fileId, grantId, &url, err, status))
            return {};
        reply.insert(QStringLiteral("downloadUrl"), url);
    }
    return reply;
}

// The anonymous byte route: the same actor and corp as in fileExtractDownloadPublic, but with
// consuming true, so the rate limit applies and the download is counted.
bool VyrnFileStoreService::fileExtractDownloadFilePublic(const QJsonObject& body, VyrnFileLibraryDownload* out,
                                                         QString* err, int* status)
{
    if (const std::optional<bool> ruled = answerLibraryDownloadRuleIfSet(
            QStringLiteral("fileExtractDownloadFilePublic"), nullptr, body, out, nullptr, nullptr, err, status))
        return *ruled;
    AuthUser actor;
    if (!resolvePublicLibraryExtractActor(body, &actor, err, status))
        return false;
    QJsonObject asActor = body;
    asActor.insert(QStringLiteral("corpId"), actor.corpId);
    return fileExtractDownloadFile(actor, asActor, true, out, err, status);
}

// Access rests on active membership of an active workspace instead of a share, so there is no
// expiry, code or count. The scan gate, the content lookup and the record are the same as for
// shares.
bool VyrnFileStoreService::groupResourceDownloadFile(const AuthUser& user, const QJsonObject& body,
                                                     VyrnFileLibraryDownload* out, QString* err, int* status)
{
    if (const std::optional<bool> ruled = answerLibraryDownloadRuleIfSet(
            QStringLiteral("groupResourceDownloadFile"), &user, body, out, nullptr, nullptr, err, status))
        return *ruled;
    // 1.
    QString corpId;
    if (!tenantCorpFromBody(user, body, &corpId, err, status))
        return false;
    // 2.
    const QString groupId = textWithFallback(body, QStringLiteral("groupId"), QStringLiteral("workspaceId"));
    const QString resourceId = textWithFallback(body, QStringLiteral("resourceId"), QStringLiteral("groupResourceId"));
    // Here "id" stands for the file, whereas in share requests it stands for the policy.
    const QString fileId = textWithFallback(body, QStringLiteral("fileId"), QStringLiteral("id"));
    if (groupId.isEmpty() || resourceId.isEmpty() || fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_group_resource_context"), 400);
    // 3. Before any check.
    const QString referenceKey = QStringLiteral("group:%1:%2").arg(groupId, resourceId);
    const qint64 fileGeneration = currentFileAccessGeneration(user.tenantId, fileId);
    // Same form as the key fileDel revokes for a workspace resource: "group:w1:7" for resource 7
    // of workspace "w1".
    const qint64 entryGeneration = currentEntryAccessGeneration(user.tenantId, referenceKey);
    // 4. Membership, workspace, resource and file in one read; the checks' lookups share one read snapshot.
    VyrnReadSnapshot snapshot(db_);
    LibraryFileRow file;
    QString mode;
    {
        VyrnStatement st(db_, kGroupResourceSql);
        QSqlQuery& q = st.query();
        q.bindValue(QStringLiteral(":member_user_id"), user.userId);
        q.bindValue(QStringLiteral(":tenant_id"), user.tenantId);
        q.bindValue(QStringLiteral(":workspace_id"), groupId);
        q.bindValue(QStringLiteral(":resource_pk"), resourceId);
        q.bindValue(QStringLiteral(":file_id"), fileId);
        if (!q.exec())
            return refuse(err, status,
                          QStringLiteral("group_resource_download_lookup_failed:") + sqliteErrorText(q.lastError()),
                          500);
        // One code for all causes, so an outsider cannot tell a missing workspace or resource from
        // one that is closed to them.
        if (!q.next())
            return refuse(err, status, QStringLiteral("permission_denied"), 403);
        file.name = q.value(0).toString();
        file.size = q.value(1).toLongLong();
        file.mimeType = q.value(2).toString();
        file.storageKey = q.value(3).toString();
        file.status = q.value(4).toString();
        mode = q.value(5).toString();
        file.contentObjectId = q.value(6).toLongLong();
        file.corpId = q.value(7).toString();
    }
    // 5. There is no preview flag on this path.
    if (mode == QLatin1String("previewOnly"))
        return refuse(err, status, QStringLiteral("preview_only_download_denied"), 403);
    if (mode == QLatin1String("disabled"))
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    // 6.
    if (!checkLibraryFileScanGate(config_, db_, user.tenantId, fileId, file.status, file.storageKey, err, status))
        return false;
    if (file.storageKey.isEmpty() || file.status != QLatin1String("ready") || file.contentObjectId < 1)
        return refuse(err, status, QStringLiteral("file_content_unavailable"), 409);
    // The source task is looked up only when the stored content is gone and a plain copy may be prepared,
    // which writes: the snapshot ends first.
    snapshot.end();
    const QString contentPath = libraryContentPath(db_, user.tenantId, fileId, file.storageKey, err, status);
    if (contentPath.isEmpty())
        return false;
    // 7. Nothing is counted for workspace resources.
    if (out)
        fillDownloadRecord(out, QString(), fileId, file, contentPath,
                           groupResourceDownloadUrl(groupId, resourceId, fileId), referenceKey, user.tenantId,
                           fileGeneration, entryGeneration);
    if (status)
        *status = 200;
    return true;
}

// Runs the same checks as the byte method and returns a link instead of a path. As nothing is
// counted for workspace resources, the two differ only in what they hand back.
QJsonObject VyrnFileStoreService::groupResourceDownload(const AuthUser& user, const QJsonObject& body, QString* err,
                                                        int* status)
{
    QJsonObject ruled;
    if (answerLibraryDownloadRuleIfSet(QStringLiteral("groupResourceDownload"), &user, body, nullptr, nullptr, &ruled,
                                       err, status))
        return ruled;
    VyrnFileLibraryDownload record;
    record.checkFileAccess = true;
    if (!groupResourceDownloadFile(user, body, &record, err, status))
        return {};
    // Workspace and resource are read from the body again with the same fallback keys, because the
    // record holds them only joined in its reference key.
    return QJsonObject{
        {QStringLiteral("groupId"), textWithFallback(body, QStringLiteral("groupId"), QStringLiteral("workspaceId"))},
        {QStringLiteral("resourceId"),
         textWithFallback(body, QStringLiteral("resourceId"), QStringLiteral("groupResourceId"))},
        {QStringLiteral("fileId"), record.fileId},
        {QStringLiteral("fileName"), record.fileName},
        {QStringLiteral("size"), record.size},
        {QStringLiteral("mimeType"), record.mimeType},
        {QStringLiteral("downloadUrl"), record.downloadUrl}};
}
