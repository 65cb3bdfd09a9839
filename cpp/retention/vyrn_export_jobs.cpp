/*
 * Runs export jobs, reads their rows back as JSON and checks finished files before they are handed
 * out. A run claims its job, reads the payload, writes the file while renewing the claim, records
 * the run, writes an audit event and only then settles the job. The readers share one column list,
 * whose order ties the SQL to the code that reads it by position. The file check compares name,
 * place, size and SHA-256 with the job's result, and keeps digests in a process-wide cache under a
 * mutex.
 */
#include "retention/vyrn_export_jobs.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_error_kit.h"
#include "core/vyrn_out_of_space.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "jobs/vyrn_job_service.h"
#include "retention/vyrn_retention_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>

namespace
{

// Files are hashed in steps of 1 MiB, so memory use does not grow with the size of the export.
constexpr qint64 kHashReadBytes = 1048576;
// 2^63 as a double: the first value a 64-bit integer cannot hold.
constexpr double kInt64Limit = 9223372036854775808.0;

// A NULL column stays null in the JSON, so a job that has not started is not shown as started at
// time 0.
QJsonValue nullableInt(const QVariant& v)
{
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toLongLong());
}

// Malformed text, or JSON whose top level is not an object, gives an empty object, so callers can
// look up members without a check of their own.
QJsonObject parsedObject(const QString& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// The job columns shared by the newest-job and job-and-result readers, in the order jobMembers reads them.
const char kJobColumns[] =
    "job_id, status, progress_current, progress_total, attempt_count, max_attempts, COALESCE(last_error,''), "
    "result_json, idempotency_key, created_at, started_at, updated_at, finished_at";

// Reads by position, so a change to kJobColumns must be made here too. It also moves the payload
// column that exportJobResultJson reads after these thirteen.
QJsonObject jobMembers(QSqlQuery& q, const QString& jobType, bool resultAsObject)
{
    QJsonObject o;
    o.insert(QStringLiteral("jobId"), q.value(0).toString());
    o.insert(QStringLiteral("jobType"), jobType);
    o.insert(QStringLiteral("jobState"), q.value(1).toString());
    o.insert(QStringLiteral("jobProgressCurrent"), q.value(2).toLongLong());
    o.insert(QStringLiteral("jobProgressTotal"), q.value(3).toLongLong());
    o.insert(QStringLiteral("jobAttemptCount"), q.value(4).toLongLong());
    o.insert(QStringLiteral("jobMaxAttempts"), q.value(5).toLongLong());
    o.insert(QStringLiteral("jobLastError"), q.value(6).toString());
    const QString result = q.value(7).isNull() ? QStringLiteral("{}") : q.value(7).toString();
    if (resultAsObject)
        o.insert(QStringLiteral("jobResult"), parsedObject(result));
    else
        o.insert(QStringLiteral("jobResult"), result);
    o.insert(QStringLiteral("jobIdempotencyKey"), q.value(8).toString());
    o.insert(QStringLiteral("jobCreatedAt"), q.value(9).toLongLong());
    o.insert(QStringLiteral("jobStartedAt"), nullableInt(q.value(10)));
    o.insert(QStringLiteral("jobUpdatedAt"), q.value(11).toLongLong());
    o.insert(QStringLiteral("jobFinishedAt"), nullableInt(q.value(12)));
    return o;
}

// The longest existing ancestor of a cleaned absolute path resolved through its links, the rest appended as it is.
QString resolveExistingPart(const QString& cleanAbsolute)
{
    // If only "/data/x" exists and links to "/mnt/y", "/data/x/new/a" becomes "/mnt/y/new/a". This
    // lets a directory that is not created yet be compared by its real place.
    QString head = cleanAbsolute;
    QStringList tail;
    while (!head.isEmpty()) {
        const QString canonical = QFileInfo(head).canonicalFilePath();
        if (!canonical.isEmpty()) {
            QString out = QDir::fromNativeSeparators(canonical);
            // The tail was collected from the last part upwards, so it is put back in reverse.
            for (auto it = tail.crbegin(); it != tail.crend(); ++it)
                out = QDir::cleanPath(out + QLatin1Char('/') + *it);
            return out;
        }
        const qsizetype slash = head.lastIndexOf(QLatin1Char('/'));
        if (slash < 0)
            break;
        tail << head.mid(slash + 1);
        // "/data" steps up to "/", and "/" itself to an empty head, which ends the loop.
        head = slash == 0 ? (head.size() > 1 ? QStringLiteral("/") : QString()) : head.left(slash);
    }
    return cleanAbsolute;
}

bool insideOrEqual(const QString& path, const QString& root)
{
    if (path == root)
        return true;
    // The closing slash keeps a sibling out: "/data/export2" starts with "/data/export" but not
    // with "/data/export/".
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix);
}

// The verified-file cache: a file whose identity is unchanged since its digest was taken is not hashed again. A
// changed byte changes ctime, so the key no longer matches.
struct FileIdentity {
    QString path;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    quint64 inode = 0;
    // All five members must agree. The inode tells apart a file that was renamed into place over
    // the one hashed before.
    bool operator==(const FileIdentity& o) const
    {
        return path == o.path && size == o.size && mtimeNs == o.mtimeNs && ctimeNs == o.ctimeNs && inode == o.inode;
    }
};

// Shared by all threads of the process; entries may be touched only while the mutex is held.
struct VerifiedFiles {
    static constexpr std::size_t kEntries = 64;
    QMutex mutex;
    std::deque<std::pair<FileIdentity, QString>> entries;  // newest last
};

// The static local is built on first use, and the language makes that safe when several threads
// arrive at once.
VerifiedFiles& verifiedFiles()
{
    static VerifiedFiles v;
    return v;
}

std::atomic<int> g_hashCount{0};

// stat follows links, so callers pass a path that is already resolved. On failure the identity is
// left as it was.
bool identityOf(const QString& path, FileIdentity* id)
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    id->path = path;
    id->size = qint64(st.st_size);
    // Seconds and nanoseconds are joined in one number, so two writes within the same second can
    // still differ: 5 s and 7 ns give 5000000007.
    id->mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id->ctimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    id->inode = quint64(st.st_ino);
    return true;
}

// An empty string means a miss. A hit does not move the entry, so age counts from when the digest
// was stored, not from its last use.
QString cachedDigest(const FileIdentity& id)
{
    VerifiedFiles& v = verifiedFiles();
    const QMutexLocker lock(&v.mutex);
    for (const auto& entry : v.entries) {
        if (entry.first == id)
            return entry.second;
    }
    return QString();
}

void rememberDigest(const FileIdentity& id, const QString& digest)
{
    VerifiedFiles& v = verifiedFiles();
    const QMutexLocker lock(&v.mutex);
    for (auto it = v.entries.begin(); it != v.entries.end(); ++it) {
        // Storing a known identity again makes it the newest entry. The loop must stop here
        // because erase invalidates its iterator.
        if (it->first == id) {
            v.entries.erase(it);
            break;
        }
    }
    v.entries.emplace_back(id, digest);
    // With 64 entries held, storing a new identity drops the one stored longest ago.
    while (v.entries.size() > VerifiedFiles::kEntries)
        v.entries.pop_front();
}

}  // namespace

QString defaultAuditExportDir(const VyrnConfig& config)
{
    return QDir::cleanPath(config.dataRoot + QStringLiteral("/audit-export"));
}

QString defaultLogExportDir(const VyrnConfig& config)
{
    return QDir::cleanPath(config.dataRoot + QStringLiteral("/log-export"));
}

// Accepts a directory only at or below the default one. A relative path is taken from that base:
// with "/data/log-export", "a/b" is accepted, while "../x" becomes "/data/x" and is refused. An
// empty request gives the base itself.
bool confineExportDir(const QString& defaultDir, const QString& requested, QString* stored)
{
    const QString base = QDir::cleanPath(QFileInfo(defaultDir).absoluteFilePath());
    const QString text = QDir::fromNativeSeparators(requested);
    const QString candidate = QDir::cleanPath(QDir::isAbsolutePath(text) ? text : base + QLatin1Char('/') + text);
    // Both sides are resolved, so a link below the base that points elsewhere is refused, and a
    // base that itself lies behind a link still matches. The path stored is the unresolved one.
    if (!insideOrEqual(resolveExistingPart(candidate), resolveExistingPart(base)))
        return false;
    if (stored)
        *stored = candidate;
    return true;
}

QString sanitizeExportNameToken(const QString& text)
{
    static const QRegularExpression outside(QStringLiteral("[^A-Za-z0-9._-]+"));
    QString token = text;
    // A whole run of other characters becomes one underscore: "a b//c" gives "a_b_c". Non-empty
    // input therefore never ends up empty, and only empty input gives "default".
    token.replace(outside, QStringLiteral("_"));
    return token.isEmpty() ? QStringLiteral("default") : token;
}

qint64 jsonInt64OrZero(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    // Text carries all 64 bits, while a JSON number held as a double is exact only up to 2^53.
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    if (!v.isDouble())
        return 0;
    const double d = std::trunc(v.toDouble());
    // The range is tested before the cast, because converting a double that does not fit is
    // undefined. 12.9 gives 12, while -3 and 2^63 give 0.
    if (!std::isfinite(d) || d < 0 || d >= kInt64Limit)
        return 0;
    return qint64(d);
}

bool exportJobForced(const QString& payloadJson, const QString& idempotencyKey)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payloadJson.toUtf8());
    // A "force" member decides whenever it is present, and only the boolean true counts.
    // {"force":1} is not forced even if the key contains ":manual:"; the key is consulted only
    // when the member is absent.
    if (doc.isObject() && doc.object().contains(QStringLiteral("force"))) {
        const QJsonValue force = doc.object().value(QStringLiteral("force"));
        return force.isBool() && force.toBool();
    }
    return idempotencyKey.contains(QStringLiteral(":manual:"));
}

QJsonObject exportJobSettingsJson(const VyrnExportSettingsRow& row)
{
    QJsonObject o;
    o.insert(QStringLiteral("corpId"), row.corpId);
    o.insert(QStringLiteral("enabled"), row.enabled);
    o.insert(QStringLiteral("exportDir"), QString(""));
    o.insert(QStringLiteral("exportLocation"), QStringLiteral("服务端留存目录"));
    o.insert(QStringLiteral("intervalSeconds"), row.intervalSeconds);
    // Null tells a reader that there has been no export yet, which a 0 would not.
    o.insert(QStringLiteral("lastExportAt"),
             row.hasLastExportAt ? QJsonValue(row.lastExportAt) : QJsonValue(QJsonValue::Null));
    o.insert(QStringLiteral("lastStatus"), row.lastStatus);
    o.insert(QStringLiteral("lastError"), row.lastError);
    o.insert(QStringLiteral("lastFile"), QString(""));
    // Only the last part of the stored path is given: "/data/log-export/a.csv" becomes "a.csv".
    o.insert(QStringLiteral("lastFileName"), row.lastFile.isEmpty() ? QString("") : QFileInfo(row.lastFile).fileName());
    o.insert(QStringLiteral("updatedAt"), row.updatedAt);
    return o;
}

// The newest job is the one with the highest id, whatever its state. Its result stays JSON text
// here, unlike in exportJobResultJson, and no row or a failed query gives an empty object.
QJsonObject latestExportJobJson(QSqlDatabase db, qint64 tenantId, const QString& jobType)
{
    VyrnStatement q(db, QStringLiteral("SELECT %1 FROM backend_job WHERE scope_type='tenant' AND scope_key=? "
                                       "AND job_type=? ORDER BY id DESC LIMIT 1")
                            .arg(QLatin1String(kJobColumns)));
    q->addBindValue(QString::number(tenantId));
    q->addBindValue(jobType);
    if (!q.isPrepared() || !q->exec() || !q->next())
        return QJsonObject();
    return jobMembers(q.query(), jobType, false);
}

void mergeLatestExportJob(QJsonObject* target, QSqlDatabase db, qint64 tenantId, const QString& jobType)
{
    const QJsonObject job = latestExportJobJson(db, tenantId, jobType);
    // Job members replace members of the same name in the target; with no job the target stays as
    // it was.
    for (auto it = job.constBegin(); it != job.constEnd(); ++it)
        target->insert(it.key(), it.value());
}

QJsonObject latestSuccessfulLogExportResult(QSqlDatabase db, qint64 tenantId)
{
    // Only succeeded jobs are considered, so a later failure does not hide the last good result.
    // The id settles ties between jobs that finished in the same second.
    VyrnStatement q(
        db, QStringLiteral("SELECT result_json FROM backend_job WHERE scope_type='tenant' AND scope_key=? "
                           "AND job_type='log_export' AND status='succeeded' ORDER BY finished_at DESC, id DESC "
                           "LIMIT 1"));
    q->addBindValue(QString::number(tenantId));
    if (!q.isPrepared() || !q->exec() || !q->next())
        return QJsonObject();
    return parsedObject(q->value(0).toString());
}

QJsonObject exportJobResultJson(QSqlDatabase db, qint64 tenantId, const QString& jobType, const QString& idempotencyKey)
{
    VyrnStatement q(db, QStringLiteral("SELECT %1, COALESCE(payload_json,'{}') FROM backend_job "
                                       "WHERE scope_type='tenant' AND scope_key=? AND job_type=? "
                                       "AND idempotency_key=? LIMIT 1")
                            .arg(QLatin1String(kJobColumns)));
    q->addBindValue(QString::number(tenantId));
    q->addBindValue(jobType);
    q->addBindValue(idempotencyKey);
    if (!q.isPrepared() || !q->exec() || !q->next())
        return QJsonObject();
    // Starts from the shared job members and adds the names an export reader uses, such as state
    // for jobState. Both sets stay in the object.
    QJsonObject o = jobMembers(q.query(), jobType, true);
    const QJsonObject result = o.value(QStringLiteral("jobResult")).toObject();
    // The shared columns take positions 0 to 12, so the payload is at 13.
    const QJsonObject payload = parsedObject(q->value(13).toString());

    o.insert(QStringLiteral("exportType"),
             jobType == QLatin1String("audit_export") ? QStringLiteral("system") : QStringLiteral("transfer"));
    o.insert(QStringLiteral("state"), o.value(QStringLiteral("jobState")));
    o.insert(QStringLiteral("createdAt"), o.value(QStringLiteral("jobCreatedAt")));
    o.insert(QStringLiteral("startedAt"), o.value(QStringLiteral("jobStartedAt")));
    // The completion time the export itself recorded wins over the finish time of the job row.
    o.insert(QStringLiteral("completedAt"), result.contains(QStringLiteral("completedAt"))
                                                ? result.value(QStringLiteral("completedAt"))
                                                : o.value(QStringLiteral("jobFinishedAt")));
    // The filter recorded with the result comes first, then the one requested in the payload. If
    // neither exists, the member is left out.
    if (result.value(QStringLiteral("filterSummary")).isObject())
        o.insert(QStringLiteral("filterSnapshot"), result.value(QStringLiteral("filterSummary")));
    else if (payload.contains(QStringLiteral("filter")))
        o.insert(QStringLiteral("filterSnapshot"), payload.value(QStringLiteral("filter")));
    for (const char* key : {"fileName", "size", "sha256", "taskCount", "rowCount", "sourceCounts"}) {
        const QString name = QString::fromLatin1(key);
        // A value the result lacks is omitted rather than set to zero, so a missing rowCount
        // differs from an export of no rows.
        if (result.contains(name))
            o.insert(name, result.value(name));
    }
    return o;
}

QJsonObject findExportJobById(QSqlDatabase db, qint64 tenantId, const QString& jobId)
{
    QString jobType;
    QString key;
    {
        // The tenant is part of the lookup, so a job id of another tenant finds nothing. The inner
        // block ends this statement before exportJobResultJson starts its own on the same
        // connection.
        VyrnStatement q(
            db, QStringLiteral("SELECT job_type, idempotency_key FROM backend_job WHERE job_id=? "
                               "AND scope_type='tenant' AND scope_key=? AND job_type IN ('audit_export','log_export') "
                               "LIMIT 1"));
        q->addBindValue(jobId);
        q->addBindValue(QString::number(tenantId));
        if (!q.isPrepared() || !q->exec() || !q->next())
            return QJsonObject();
        jobType = q->value(0).toString();
        key = q->value(1).toString();
    }
    return exportJobResultJson(db, tenantId, jobType, key);
}

bool exportFileSha256(const QString& path, QString* hex, QString* err)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (err)
            *err = file.errorString();
        return false;
    }
    // The smart pointer frees the context on every return below, including a read error halfway
    // through.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        if (err)
            *err = QStringLiteral("sha256_unavailable");
        return false;
    }
    QByteArray buffer(kHashReadBytes, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        // A negative count is a read error and 0 is the end of the file. Treating both as the end
        // would yield the digest of a truncated read.
        if (n < 0) {
            if (err)
                *err = file.errorString();
            return false;
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buffer.constData(), std::size_t(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    // SHA-256 fills 32 bytes, so the result is 64 lowercase hex digits, the form verifyExportFile
    // compares with.
    if (hex)
        *hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
    return true;
}

// Cheap checks come first and hashing last. A file that is absent, misplaced or unreadable answers
// 410; one that differs from its recorded size or digest answers 409.
bool verifyExportFile(const VyrnExportFileClaim& claim, VyrnExportDownload* out, QString* err, int* status)
{
    const QString name = claim.fileName;
    // The name must be one bare path part, so that joining it to the directory cannot lead out of
    // it.
    if (name.isEmpty() || name != QFileInfo(name).fileName() || name.contains(QLatin1Char('/')) ||
        name.contains(QLatin1Char('\\')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return refuse(err, status, "export_file_unavailable", 410);

    // Case-sensitive: on Linux "/data/Export" is another directory.
    const QString absoluteDir = QFileInfo(claim.exportDir).absoluteFilePath();
    const QString candidate = QDir::cleanPath(absoluteDir + QLatin1Char('/') + name);
    // canonicalFilePath gives an empty string for a path that does not exist, which the test below
    // turns into a refusal.
    const QString root = QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(absoluteDir).canonicalFilePath()));
    const QFileInfo candidateInfo(candidate);
    const QString filePath = QDir::cleanPath(QDir::fromNativeSeparators(candidateInfo.canonicalFilePath()));
    const QString rootPrefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    // The link test uses the unresolved path, so a link as the last part is refused even if it
    // points inside the directory. The prefix test catches whatever still resolves outside the
    // root.
    if (root.isEmpty() || filePath.isEmpty() || candidateInfo.isSymLink() || !candidateInfo.isFile() ||
        !filePath.startsWith(rootPrefix))
        return refuse(err, status, "export_file_unavailable", 410);

    // Taken before hashing, so it can serve as the cache key and be compared with the state after
    // the read.
    FileIdentity identity;
    if (!identityOf(filePath, &identity))
        return refuse(err, status, "export_file_unavailable", 410);
    const QJsonValue sizeValue = claim.result.value(QStringLiteral("size"));
    if (sizeValue.isString()) {
        bool ok = false;
        const qint64 expected = sizeValue.toString().toLongLong(&ok, 10);
        // A size that differs settles the matter without reading the file.
        if (ok && expected != identity.size)
            return refuse(err, status, "export_job_file_integrity_failed", 409);
    }
    const QString expectedSha = claim.result.value(QStringLiteral("sha256")).toString().trimmed().toLower();
    if (!expectedSha.isEmpty()) {
        QString digest = cachedDigest(identity);
        if (digest.isEmpty()) {
            g_hashCount.fetch_add(1);
            if (!exportFileSha256(filePath, &digest, nullptr))
                return refuse(err, status, "export_file_unavailable", 410);
            // The identity read after the hash still has to match: a file rewritten while it was read is not kept.
            FileIdentity after;
            // What is kept is the digest found, not the one expected. A damaged file that stays
            // unchanged is thus refused again without another hash.
            if (identityOf(filePath, &after) && after == identity)
                rememberDigest(identity, digest);
        }
        if (digest != expectedSha)
            return refuse(err, status, "export_job_file_integrity_failed", 409);
    }
    if (out) {
        out->filePath = filePath;
        out->fileName = candidateInfo.fileName();
        out->corpId = claim.corpId;
        out->tenantId = claim.tenantId;
    }
    if (status)
        *status = 200;
    return true;
}

// Counts hashes begun, not checks made, so a check answered from the cache leaves the number
// unchanged.
int exportFileHashCountForTesting()
{
    return g_hashCount.load();
}

QString exportWriteFailure(int errorNumber, const QString& exportDir, qint64 pendingBytes, const QString& text)
{
    // Asks about at least one byte, even when nothing is known to be pending. The prefix added
    // here is what exportWaitsForStorage looks for, so both must use the same code.
    if (writeFailedForSpace(errorNumber, exportDir, qMax<qint64>(pendingBytes, 1)))
        return QStringLiteral("download_preparation_storage_insufficient:") + text;
    return text;
}

bool exportWaitsForStorage(const QString& writeErr)
{
    // Only the part before the first colon is compared, so the text after it may contain colons of
    // its own.
    return writeErr.section(QLatin1Char(':'), 0, 0) == QLatin1String("download_preparation_storage_insufficient");
}

bool finishExportJob(VyrnJobService& jobs, const VyrnBackendJobClaim& claim, const VyrnExportRunEnd& end, QString* err)
{
    // The audit event is judged first: a run without one is retried even if its file was written,
    // and is never completed.
    if (!end.audited) {
        jobs.failJobRetryable(claim, end.auditErr, end.retryAt, nullptr);
        if (err)
            *err = end.auditErr;
        return false;
    }
    if (!end.written && exportWaitsForStorage(end.writeErr)) {
        // Not the export's fault: it runs again soon after space returns rather than at its next interval, and a
        // full disk however long never uses up its attempts.
        jobs.waitJob(claim, storageWaitJobPhase(), QStringLiteral("download_preparation_storage_insufficient"),
                     QDateTime::currentSecsSinceEpoch() + kStorageWaitRetrySeconds, nullptr);
        if (err)
            *err = end.writeErr;
        return false;
    }
    if (!end.written) {
        jobs.failJobRetryable(claim, end.jobErrorCode, end.retryAt, nullptr);
        if (err)
            *err = end.writeErr;
        return false;
    }
    // Completion is tried only after the final progress report is accepted; a refused report
    // returns its error instead.
    if (!jobs.reportJobProgress(claim, 1, 1, err))
        return false;
    return jobs.completeJob(claim, retentionCompactJson(end.result), err);
}

bool runExportJob(const VyrnConfig& config, QSqlDatabase db, const VyrnExportJobKind& kind, qint64 tenantId,
                  const QString& corpId, const QString& idempotencyKey, bool forced, const QString& workerId,
                  qint64 started, qint64 interval, QString* err)
{
    constexpr int kLeaseSeconds = 600;
    // A missing or negative interval becomes 300 seconds, which keeps the retry time later than
    // the start.
    if (interval < 1)
        interval = 300;

    VyrnJobService jobs(db, config.nodeId);
    VyrnBackendJobClaim claim;
    if (!jobs.claimJob(QStringLiteral("tenant"), kind.jobType, tenantId, idempotencyKey, workerId, kLeaseSeconds,
                       &claim, err))
        return false;
    // Having nothing to claim is not an error: the call returns true without writing or recording
    // anything.
    if (!claim.claimed)
        return true;
    if (!jobs.reportJobProgress(claim, 0, 1, err))
        return false;

    if (!kind.readPayload()) {
        const QString code = kind.jobType + QStringLiteral("_snapshot_unavailable");
        QString failErr;
        jobs.failJob(claim, code, false, 0, &failErr);
        // If marking the job as failed also fails, that error is returned; otherwise the caller
        // gets the code, such as "log_export_snapshot_unavailable".
        return fail(err, failErr.isEmpty() ? code : failErr);
    }

    QString filePath;
    QJsonObject result;
    QString writeErr;
    // The claim is renewed while the file is written. A claim that no longer holds means another runner took the
    // job over: the write stops. Any other renewal failure is logged and the write goes on under the lease still
    // left.
    std::optional<VyrnDb> renewalDb;
    bool claimLost = false;
    const std::function<bool(QString*)> renew = [&](QString* stopErr) {
        QString renewErr;
        bool renewed = false;
        if (!kind.renewOnOwnConnection) {
            renewed = jobs.reportJobProgress(claim, 0, 1, &renewErr);
        } else {
            // The second connection is opened at the first renewal and reused by later ones. After
            // a failed open it is reset, so the next renewal tries again.
            if (!renewalDb) {
                renewalDb.emplace(config);
                if (!renewalDb->open(&renewErr)) {
                    renewalDb.reset();
                    qWarning("%s lease renewal failed: %s", kind.name, qUtf8Printable(renewErr));
                    return true;
                }
            }
            // On its own connection the renewal stays apart from any transaction the writer has
            // open on db.
            renewed = VyrnJobService(renewalDb->database()).reportJobProgress(claim, 0, 1, &renewErr);
        }
        if (renewed)
            return true;
        // Only this code stops the write. The flag is needed as well as the return value, because
        // the code after the write must tell a lost claim from an ordinary write error.
        if (renewErr == QLatin1String("backend_job_progress_state_conflict")) {
            claimLost = true;
            *stopErr = renewErr;
            return false;
        }
        qWarning("%s lease renewal failed: %s", kind.name, qUtf8Printable(renewErr));
        return true;
    };
    const bool written = kind.write(renew, &filePath, &result, &writeErr);
    renewalDb.reset();
    // Returns before anything is recorded: the run, the audit event and the job's end now belong
    // to the runner that holds the claim.
    if (claimLost) {
        qWarning("%s of %s stopped: its claim was taken over", kind.name, qUtf8Printable(corpId));
        return fail(err, writeErr);
    }
    const QString recordedError = written ? QString() : kind.recordedError(writeErr);
    if (!kind.recordRun(written, recordedError, filePath, err))
        return false;

    // The job type gives the event name: "audit_export" becomes "audit.export.success" or
    // "audit.export.failure".
    const QString eventPrefix = QString(kind.jobType).replace(QLatin1Char('_'), QLatin1Char('.'));
    AuditEvent event;
    event.eventType = eventPrefix + (written ? QStringLiteral(".success") : QStringLiteral(".failure"));
    event.severity = written ? QStringLiteral("info") : QStringLiteral("warning");
    event.status = written ? QStringLiteral("success") : QStringLiteral("failure");
    event.errorCode = recordedError;
    event.corpId = corpId;
    event.tenantId = tenantId;
    event.nodeId = config.nodeId;
    QJsonObject details = kind.eventDetails(written, filePath, result);
    details.insert(QStringLiteral("automatic"), !forced);
    event.details = details;
    VyrnExportRunEnd end;
    // The outcome is carried on rather than returned at once, so that finishExportJob can schedule
    // a retry when the event was not written.
    end.audited = VyrnAuditService(config, db).writeEvent(event, &end.auditErr);
    end.written = written;
    end.jobErrorCode = recordedError;
    end.writeErr = writeErr;
    // Counted from the start of the run, not its end: a start at 1000 with an interval of 300
    // retries at 1300, even if the write lasted until 1200.
    end.retryAt = started + interval;
    end.result = result;
    return finishExportJob(jobs, claim, end, err);
}
