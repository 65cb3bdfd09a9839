#include "library/vyrn_file_policy.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_read_snapshot.h"
#include "library/vyrn_file_policy_records.h"
#include "library/vyrn_library_download.h"
#include "org/vyrn_tenant_scope.h"
#include "policy/vyrn_extract_grant.h"
#include "security/vyrn_antivirus.h"
#include "storage/vyrn_content_access.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"

#include <QDateTime>
#include <QFileInfo>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

namespace
{

QMutex ruleMutex;
VyrnFilePolicyService::VerifyRule& verifyRule()
{
    static VyrnFilePolicyService::VerifyRule rule;
    return rule;
}

QString percentEncoded(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// A public share by its id across all tenants and both kinds of share (as the anonymous actor is resolved: a second
// row makes the id ambiguous), with the task file asked for, in one read: the file's columns are NULL when the
// share's task holds no such file (the first task of that id that does is taken), and column 2 says whether the row
// is a task share at all.
const char kPublicTaskShareFileSql[] =
    "SELECT p.tenant_id, p.corp_id, p.task_id<>'__library__', p.task_id, p.file_id, p.permission_mode, p.valid_from, "
    "p.valid_until, p.revoked_at, p.approval_status, p.extract_code_hash, p.extract_count_limit, tf.id IS NOT NULL, "
    "t.src_node, t.status, t.cancelled_at, COALESCE(t.approval_status, 'approved'), tf.id, tf.name, tf.size, "
    "COALESCE(NULLIF(tf.sha256_server, ''), tf.sha256_client), tf.status, COALESCE(tf.content_object_id, 0), "
    "COALESCE(tf.error_code, '') FROM file_outbound_policy p "
    "LEFT JOIN task_file tf ON tf.id=(SELECT f.id FROM task ft JOIN task_file f ON f.task_pk=ft.id "
    "WHERE ft.tenant_id=p.tenant_id AND ft.task_id=p.task_id AND f.file_id=? LIMIT 1) "
    "LEFT JOIN task t ON t.id=tf.task_pk "
    "WHERE p.policy_id=? ORDER BY p.id LIMIT 2";

// The columns of a public task share and its file (kPublicTaskShareFileSql).
struct PublicTaskShareRow {
    qint64 tenantId = 0;
    QString tenantCorpId;
    bool taskShare = false;
    QString taskId, shareFileId, mode, approval;
    qint64 validFrom = 0, validUntil = 0, limit = 0;
    bool revoked = false, hasCode = false;
    bool fileFound = false, cancelled = false;
    QString taskStatus, taskApproval, srcNode, fileName, sha256, fileStatus, errorCode;
    qint64 filePk = 0, size = 0, contentObjectId = 0;
};

// Reads the share as resolvePublicExtractActor resolves its actor, with the same refusals in the same order
// ("missing_policy_id", the lookup failure, "policy_not_found", "policy_ambiguous", then the actor's own).
bool readPublicTaskShare(const QSqlDatabase& db, const QString& policyId, const QString& fileId,
                         PublicTaskShareRow* row, AuthUser* actor, QString* err, int* status)
{
    if (policyId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_policy_id"), 400);
    VyrnPointRead q(db, kPublicTaskShareFileSql);
    q.bind(1, fileId);
    q.bind(2, policyId);
    const bool found = q.next();
    if (!q.isPrepared() || q.failed())
        return refuse(err, status, QStringLiteral("extract_policy_lookup_failed:") + sqliteErrorText(q.lastError()),
                      500);
    if (!found)
        return refuse(err, status, QStringLiteral("policy_not_found"), 404);
    *row = PublicTaskShareRow();
    row->tenantId = q.int64(0);
    row->tenantCorpId = q.text(1);
    row->taskShare = q.int64(2) != 0;
    if (row->taskShare) {
        row->taskId = q.text(3);
        row->shareFileId = q.text(4);
        row->mode = q.text(5);
        row->validFrom = q.int64(6);
        row->validUntil = q.int64(7);
        row->revoked = !q.isNull(8);
        row->approval = q.text(9);
        row->hasCode = q.byteCount(10) > 0;
        row->limit = q.int64(11);
        row->fileFound = q.int64(12) != 0;
        if (row->fileFound) {
            row->srcNode = q.text(13);
            row->taskStatus = q.text(14);
            row->cancelled = !q.isNull(15);
            row->taskApproval = q.text(16);
            row->filePk = q.int64(17);
            row->fileName = q.text(18);
            row->size = q.int64(19);
            row->sha256 = q.text(20);
            row->fileStatus = q.text(21);
            row->contentObjectId = q.int64(22);
            row->errorCode = q.text(23);
        }
    }
    if (q.next())
        return refuse(err, status, QStringLiteral("policy_ambiguous"), 409);
    return makePublicExtractActor(row->tenantId, row->tenantCorpId, actor, err, status);
}

// The tenant each public share was last found in (a share never moves between tenants), so its revocation
// generation can be read before the share's row. Bounded: forgotten wholesale when full.
std::mutex shareTenantMutex;
std::unordered_map<QString, qint64> shareTenants;
constexpr std::size_t kMaxRememberedShareTenants = 8192;

qint64 lastSeenShareTenant(const QString& policyId)
{
    const std::lock_guard<std::mutex> lock(shareTenantMutex);
    const auto it = shareTenants.find(policyId);
    return it == shareTenants.end() ? 0 : it->second;
}

void rememberShareTenant(const QString& policyId, qint64 tenantId)
{
    const std::lock_guard<std::mutex> lock(shareTenantMutex);
    if (shareTenants.size() >= kMaxRememberedShareTenants)
        shareTenants.clear();
    shareTenants[policyId] = tenantId;
}

// QFileInfo::isFile without QFileInfo's own bookkeeping: a stat that follows links, as it does.
bool isRegularFile(const QString& path)
{
    struct stat st {
    };
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

VyrnFilePolicyService::VyrnFilePolicyService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

void VyrnFilePolicyService::setExtractVerifyRuleForTesting(VerifyRule rule)
{
    QMutexLocker lock(&ruleMutex);
    verifyRule() = std::move(rule);
}

QJsonObject VyrnFilePolicyService::extractVerifyCode(const AuthUser& user, const QJsonObject& body, QString* err,
                                                     int* status)
{
    VerifyRule rule;
    {
        QMutexLocker lock(&ruleMutex);
        rule = verifyRule();
    }
    if (rule)
        return rule(user, body, err, status);
    return verifyCode(user, body, err, status);
}

VyrnExtractCodeVerifier libraryExtractCodeVerifier()
{
    return [](const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& user, const QJsonObject& body,
              QString* err, int* status) {
        return VyrnFilePolicyService(config, db).extractVerifyCode(user, body, err, status);
    };
}

namespace
{

// What a public download asks for besides the share.
struct ExtractAsk {
    QString policyId;
    QString fileId;
    QString grantId;
    bool preview = false;
    bool consume = false;
};

// The share admits this download now: live and approved, within its validity, in a mode that serves it, naming
// this file, with a valid grant when it has a code, and with downloads left unless this is the counted one.
bool checkShareAdmits(const QSqlDatabase& db, const PublicTaskShareRow& row, qint64 tenantId, const ExtractAsk& ask,
                      qint64 now, QString* err, int* status)
{
    if (!checkExtractPolicyAccess(row.revoked, row.approval, err, status))
        return false;
    if (shareValidityExpired(now, row.validFrom, row.validUntil))
        return refuse(err, status, QStringLiteral("policy_expired"), 403);
    const bool admitted =
        row.mode == QLatin1String("download") || (row.mode == QLatin1String("previewOnly") && ask.preview);
    if (!admitted)
        return refuse(err, status,
                      row.mode == QLatin1String("previewOnly") ? QStringLiteral("preview_only_download_denied")
                                                               : QStringLiteral("permission_denied"),
                      403);
    if (!row.shareFileId.isEmpty() && row.shareFileId != ask.fileId)
        return refuse(err, status, QStringLiteral("file_not_in_extract_policy"), 403);
    if (row.hasCode) {
        if (ask.grantId.isEmpty())
            return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
        if (!validateExtractGrant(db, tenantId, ask.policyId, ask.grantId, 0, row.taskId, ask.fileId, now, err,
                                  status))
            return false;
    }
    return ask.consume ||
           checkExtractDownloadRemaining(db, tenantId, ask.policyId, ask.fileId, row.limit, err, status);
}

// The task and its file can be served: the file exists, the task is approved and open, the file finalized with
// its content and its scan passed.
bool checkFileServable(const VyrnConfig& config, const QSqlDatabase& db, const PublicTaskShareRow& row, QString* err,
                       int* status)
{
    if (!row.fileFound)
        return refuse(err, status, QStringLiteral("file_not_found"), 404);
    // A task that can never be downloaded says so after the code, as the task download's decision does.
    if (row.taskStatus == QLatin1String("C") || row.taskStatus == QLatin1String("E") || row.cancelled ||
        row.taskApproval == QLatin1String("rejected") || row.taskApproval == QLatin1String("canceled"))
        return refuse(err, status, QStringLiteral("state_conflict:task_closed"), 409);
    if (row.taskApproval != QLatin1String("approved"))
        return refuse(err, status, QStringLiteral("state_conflict"), 409);
    if (row.fileStatus != QLatin1String("F")) {
        if (row.fileStatus == QLatin1String("E")) {
            const QString blocked = isVirusScanBlockReasonCode(row.errorCode);
            return refuse(err, status, blocked.isEmpty() ? QStringLiteral("file_error") : blocked, 409);
        }
        return refuse(err, status, QStringLiteral("file_not_ready"), 409);
    }
    if (row.contentObjectId < 1)
        return refuse(err, status, QStringLiteral("storage_metadata_unavailable"), 500);
    QString scanErr;
    int scanStatus = 200;
    if (!VyrnAntivirusService(config, db).checkTaskFileScanAllowed(row.filePk, &scanErr, &scanStatus))
        return refuse(err, status, scanErr, scanStatus);
    return true;
}

// The plain final file, or a plain copy prepared from the encrypted one.
bool locatePlainContent(const VyrnConfig& config, const QSqlDatabase& db, const PublicTaskShareRow& row,
                        qint64 tenantId, const QString& corpId, const QString& fileId, QString* contentPath,
                        QString* err, int* status)
{
    *contentPath = taskFinalPath(config, row.srcNode, tenantKey(tenantId), row.taskId, fileId);
    if (isRegularFile(*contentPath))
        return true;
    VyrnFilePreparationState prepared;
    QString prepareErr;
    if (!VyrnTaskService(config, db)
             .prepareDownloadPlain(row.filePk, row.srcNode, tenantId, corpId, row.taskId, fileId, true, &prepared,
                                   &prepareErr))
        return refuse(err, status, prepareErr.isEmpty() ? QStringLiteral("file_content_unavailable") : prepareErr,
                      409);
    // A copy that waits for room on the data volume: a storage refusal the caller may try again.
    QString storageCode;
    if (preparationWaitsForStorage(prepared, &storageCode))
        return refuse(err, status, storageCode, 507);
    if (!prepared.ready || prepared.plainPath.isEmpty() || !QFileInfo(prepared.plainPath).isFile())
        return refuse(err, status,
                      prepared.reasonCode.isEmpty() ? QStringLiteral("file_content_unavailable") : prepared.reasonCode,
                      409);
    *contentPath = prepared.plainPath;
    return true;
}

// The counted download: the caller's pace, then the grant or the share's count.
bool countDownload(const QSqlDatabase& db, const AuthUser& actor, const QString& corpId, const PublicTaskShareRow& row,
                   const ExtractAsk& ask, const QString& clientIp, qint64 now, QString* err, int* status)
{
    // Only a grant id validated above may give the caller a budget of its own; made-up ids share one.
    if (!checkPublicExtractRateLimit(db, actor.tenantId, actor.corpId, ask.policyId, clientIp,
                                     publicExtractRateSession(QStringLiteral("bytes"), ask.grantId, row.hasCode),
                                     QStringLiteral("bytes"), 60, 60, err, status))
        return false;
    return row.hasCode ? consumeExtractGrant(db, actor.tenantId, ask.policyId, ask.grantId, 0, row.taskId, ask.fileId,
                                             now, err, status)
                       : consumeExtractDownloadCount(db, corpId, actor.tenantId, ask.policyId, ask.fileId, row.limit,
                                                     now, err, status);
}

QString extractDownloadUrl(const ExtractAsk& ask)
{
    QString url = QStringLiteral("/public/extract/task/");
    url += percentEncoded(ask.policyId);
    url += QLatin1Char('/');
    url += percentEncoded(ask.fileId);
    if (!ask.grantId.isEmpty()) {
        url += QLatin1String("?grantId=");
        url += percentEncoded(ask.grantId);
    }
    return url;
}

}  // namespace

bool VyrnFilePolicyService::taskExtractDownloadFilePublic(const QJsonObject& body, VyrnTaskExtractDownload* out,
                                                          QString* err, int* status)
{
    if (status)
        *status = 200;
    ExtractAsk ask;
    ask.policyId = jsonStringValue(body, QStringLiteral("policyId"), QString());
    if (ask.policyId.isEmpty())
        ask.policyId = jsonStringValue(body, QStringLiteral("id"), QString());
    // The revocation generation is read before the snapshot of the checks begins: a revocation that lands after
    // it cuts the stream the check admits, one that landed before is in the snapshot. The generation is the
    // share's tenant's, and the share's row, read in the snapshot, names that tenant; the tenant the share was
    // last seen in is assumed, and when the row names another the snapshot starts over after its generation.
    const QString referenceKey = QStringLiteral("share:") + ask.policyId;
    const qint64 assumedTenant = lastSeenShareTenant(ask.policyId);
    qint64 generation = assumedTenant > 0 ? currentEntryAccessGeneration(assumedTenant, referenceKey) : 0;
    ask.fileId = jsonStringValue(body, QStringLiteral("fileId"), QString());
    VyrnReadSnapshot snapshot(db);
    AuthUser actor;
    PublicTaskShareRow row;
    if (!readPublicTaskShare(db, ask.policyId, ask.fileId, &row, &actor, err, status))
        return false;
    if (actor.tenantId != assumedTenant) {
        rememberShareTenant(ask.policyId, actor.tenantId);
        snapshot.end();
        generation = currentEntryAccessGeneration(actor.tenantId, referenceKey);
        snapshot.begin();
        const qint64 tenantId = actor.tenantId;
        if (!readPublicTaskShare(db, ask.policyId, ask.fileId, &row, &actor, err, status))
            return false;
        if (actor.tenantId != tenantId)  // moved meanwhile: not the share the generation was read for
            return refuse(err, status, QStringLiteral("policy_not_found"), 404);
    }
    ask.grantId = jsonStringValue(body, QStringLiteral("grantId"), QString());
    if (ask.fileId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_extract_download_id"), 400);
    if (!row.taskShare)
        return refuse(err, status, QStringLiteral("policy_not_found"), 404);
    const QString corpId = row.tenantCorpId.isEmpty() ? actor.corpId : row.tenantCorpId;
    ask.preview = jsonBoolFromKeys(
        body, {QStringLiteral("preview"), QStringLiteral("previewOnly"), QStringLiteral("preview_only")});
    ask.consume = body.value(QStringLiteral("consume")).toBool(false);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!checkShareAdmits(db, row, actor.tenantId, ask, now, err, status) ||
        !checkFileServable(config, db, row, err, status))
        return false;
    snapshot.end();  // preparation and counting write
    QString contentPath;
    if (!locatePlainContent(config, db, row, actor.tenantId, corpId, ask.fileId, &contentPath, err, status))
        return false;
    if (ask.consume &&
        !countDownload(db, actor, corpId, row, ask, jsonStringValue(body, QStringLiteral("_publicClientIp"), QString()),
                       now, err, status))
        return false;

    if (out) {
        out->policyId = ask.policyId;
        out->taskId = row.taskId;
        out->fileId = ask.fileId;
        out->fileName = row.fileName;
        out->mimeType = QStringLiteral("application/octet-stream");
        out->sha256 = row.sha256;
        out->contentPath = contentPath;
        out->downloadUrl = extractDownloadUrl(ask);
        out->corpId = corpId;
        out->referenceKey = referenceKey;
        out->tenantId = actor.tenantId;
        out->contentObjectId = row.contentObjectId;
        out->entryAccessGeneration = generation;
        out->size = row.size;
    }
    if (status)
        *status = 200;
    return true;
}

QJsonObject VyrnFilePolicyService::taskExtractDownloadPublic(const QJsonObject& body, QString* err, int* status)
{
    VyrnTaskExtractDownload record;
    if (!taskExtractDownloadFilePublic(body, &record, err, status))
        return {};
    // The reply's keys are laid out once; each answer only fills in the values.
    static const QJsonObject keys{{QStringLiteral("policyId"), QString()},
                                  {QStringLiteral("taskId"), QString()},
                                  {QStringLiteral("fileId"), QString()},
                                  {QStringLiteral("fileName"), QString()},
                                  {QStringLiteral("size"), 0},
                                  {QStringLiteral("sha256"), QString()},
                                  {QStringLiteral("mimeType"), QString()},
                                  {QStringLiteral("downloadUrl"), QString()}};
    static const QJsonObject keysWithGrant = [] {
        QJsonObject o = keys;
        o.insert(QStringLiteral("grantId"), QString());
        return o;
    }();
    const QString grantId = jsonStringValue(body, QStringLiteral("grantId"), QString());
    QJsonObject reply = grantId.isEmpty() ? keys : keysWithGrant;
    reply[QLatin1String("policyId")] = record.policyId;
    reply[QLatin1String("taskId")] = record.taskId;
    reply[QLatin1String("fileId")] = record.fileId;
    reply[QLatin1String("fileName")] = record.fileName;
    reply[QLatin1String("size")] = record.size;
    reply[QLatin1String("sha256")] = record.sha256;
    reply[QLatin1String("mimeType")] = record.mimeType;
    reply[QLatin1String("downloadUrl")] = record.downloadUrl;
    if (!grantId.isEmpty()) {
        reply[QLatin1String("grantId")] = grantId;
        // The browser's link carries a ticket for this one file instead of the grant.
        const QString path = record.downloadUrl.left(record.downloadUrl.indexOf(QLatin1Char('?')));
        QString url;
        if (!shareTicketDownloadUrl(db, path, record.tenantId, record.corpId, record.policyId, record.fileId, grantId,
                                    &url, err, status))
            return {};
        reply[QLatin1String("downloadUrl")] = url;
    }
    return reply;
}
