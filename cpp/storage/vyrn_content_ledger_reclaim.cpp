// Reclaim of stored bytes: whether an artifact may go (evaluateReclaim), the two-step delete that marks it
// "deleting" under its evaluated version before touching the disk and records "deleted" or "failed" after, and the
// cleanup item rows that runs keep of every artifact they looked at. Touches content_artifact, approval_material
// (clearing attachments) and maintenance_cleanup_item; reads leases, references, tasks, files and archive records.
// Nothing outside the data root and the archive root is ever removed.
#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_content_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlError>
#include <QThread>

#include <atomic>
#include <mutex>

namespace
{

std::atomic<qint64> frozenClock{0};

std::mutex stepHookMutex;
std::function<bool(const QString&, qint64)> stepHook;

bool continueAfterStep(const char* step, qint64 artifactId)
{
    std::function<bool(const QString&, qint64)> hook;
    {
        std::lock_guard<std::mutex> lock(stepHookMutex);
        hook = stepHook;
    }
    return !hook || hook(QLatin1String(step), artifactId);
}

bool oneOf(const QString& value, std::initializer_list<const char*> options)
{
    for (const char* o : options)
        if (value == QLatin1String(o))
            return true;
    return false;
}

// Step 1 of the evaluation: the artifact with its file, task, newest approval material and newest archive record.
// The archive record is the newest of three indexed lookups rather than one "or" that no index answers.
const QString kContextSql = QStringLiteral(
    "SELECT a.version, a.artifact_type, a.physical_size, a.manifest_state, a.state, a.sole_retry_source, "
    "a.content_object_id, a.file_pk, COALESCE(f.status,''), COALESCE(t.status,''), t.xfer_ack_at, "
    "COALESCE(t.dst_node,''), COALESCE(t.local_node,''), COALESCE(m.legal_hold,0), m.material_expires_at, "
    "m.content_cleared_at, "
    "COALESCE((SELECT r.status FROM file_archive_record r WHERE r.id=MAX("
    "COALESCE((SELECT x.id FROM file_archive_record x WHERE x.archive_artifact_id=a.id ORDER BY x.id DESC LIMIT 1),0),"
    "COALESCE((SELECT x.id FROM file_archive_record x WHERE x.capture_artifact_id=a.id ORDER BY x.id DESC LIMIT 1),0),"
    "COALESCE((SELECT x.id FROM file_archive_record x WHERE a.artifact_type='archive' AND x.file_pk=a.file_pk "
    "ORDER BY x.id DESC LIMIT 1),0))),''), "
    "COALESCE(t.storage_wait_deadline_at,0), COALESCE(t.storage_block_code,''), COALESCE(a.sha256,'') "
    "FROM content_artifact a LEFT JOIN task_file f ON f.id=a.file_pk LEFT JOIN task t ON t.id=f.task_pk "
    "LEFT JOIN approval_material m ON m.id=(SELECT y.id FROM approval_material y "
    "WHERE y.content_object_id=a.content_object_id ORDER BY y.id DESC LIMIT 1) "
    "WHERE a.id=?");

const QString kLeaseCountSql = QStringLiteral(
    "SELECT COUNT(*) FROM processing_lease WHERE content_object_id=? AND state='active' AND expires_at>? "
    "AND (artifact_id IS NULL OR artifact_id=?)");
const QString kDurableOutputCountSql = QStringLiteral(
    "SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND artifact_type IN ('final','cipher') "
    "AND state IN ('durable','verified') AND manifest_state IN ('committed','verified')");
const QString kEquivalentCountSql =
    QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND artifact_type=? AND id<>? "
                   "AND physical_size=? AND sha256=? AND state IN ('durable','verified') "
                   "AND manifest_state IN ('committed','verified')");
const QString kRetrySourceCountSql =
    QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND id<>? "
                   "AND ((artifact_type='capture' AND sole_retry_source=1) OR artifact_type IN ('final','cipher')) "
                   "AND state IN ('durable','verified') AND manifest_state IN ('committed','verified')");
const QString kArchivePendingCountSql = QStringLiteral(
    "SELECT COUNT(*) FROM file_archive_record WHERE file_pk=? AND status NOT IN ('success','skipped','deleted')");
const QString kLiveReferenceCountSql =
    QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND active=1 "
                   "AND (expires_at IS NULL OR expires_at>?)");
const QString kLiveBusinessReferenceCountSql =
    QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND active=1 "
                   "AND (expires_at IS NULL OR expires_at>?) AND reference_type<>'archive'");

// One COUNT on the connection; false when it cannot run or returns no row (never read as zero).
bool countRows(const QSqlDatabase& db, const QString& sql, const QVariantList& binds, qint64* n)
{
    VyrnStatement q(db, sql);
    for (const QVariant& v : binds)
        q->addBindValue(v);
    if (!q->exec() || !q->next())
        return false;
    *n = q->value(0).toLongLong();
    return true;
}

void dedupe(QStringList* reasons)
{
    QStringList unique;
    for (const QString& r : *reasons)
        if (!unique.contains(r))
            unique.append(r);
    *reasons = unique;
}

void finish(ContentReclaimCheck* check)
{
    dedupe(&check->protectedReasons);
    check->eligible = check->protectedReasons.isEmpty();
}

// The reasons that the "deleting" state itself produces; an interrupted delete is judged without them.
const char* const kDeletingStateReasons[] = {"artifact_not_available",       "prepared_not_released",
                                             "preview_not_released",         "artifact_not_marked_reclaimable",
                                             "artifact_not_reclaimable",     "uncommitted_archive_not_released",
                                             "cancelled_upload_not_released"};

struct ArtifactRow {
    int version = 0;
    QString type;
    QString state;
    qint64 tenantId = 0;
    qint64 physicalSize = 0;
};

}  // namespace

void setContentLedgerClockForTesting(qint64 unixSeconds)
{
    frozenClock.store(unixSeconds);
}

void setReclaimStepHookForTesting(std::function<bool(const QString&, qint64)> hook)
{
    std::lock_guard<std::mutex> lock(stepHookMutex);
    stepHook = std::move(hook);
}

qint64 contentLedgerNow()
{
    const qint64 frozen = frozenClock.load();
    return frozen > 0 ? frozen : QDateTime::currentSecsSinceEpoch();
}

QStringList reclaimEvaluationStatements()
{
    return {kContextSql,          kLeaseCountSql,          kDurableOutputCountSql, kEquivalentCountSql,
            kRetrySourceCountSql, kArchivePendingCountSql, kLiveReferenceCountSql, kLiveBusinessReferenceCountSql};
}

QJsonObject ContentReclaimCheck::toJson() const
{
    return QJsonObject{{QStringLiteral("artifactId"), artifactId},
                       {QStringLiteral("artifactVersion"), artifactVersion},
                       {QStringLiteral("eligible"), eligible},
                       {QStringLiteral("artifactType"), artifactType},
                       {QStringLiteral("candidateBytes"), candidateBytes},
                       {QStringLiteral("protectedReasons"), QJsonArray::fromStringList(protectedReasons)},
                       {QStringLiteral("reclaimAction"), reclaimAction}};
}

ContentReclaimCheck VyrnContentLedgerService::evaluateReclaim(qint64 artifactId)
{
    ContentReclaimCheck check;
    check.artifactId = artifactId;
    QStringList& reasons = check.protectedReasons;

    QString manifest, state, fileStatus, taskStatus, dstNode, localNode, archiveStatus, blockCode, sha256;
    qint64 objectId = 0, filePk = 0, waitDeadline = 0;
    QVariant fileKey, ackAt, materialExpiry, clearedAt;
    int sole = 0, legalHold = 0;
    {
        VyrnStatement q(db, kContextSql);
        q->addBindValue(artifactId);
        if (!q->exec()) {
            reasons = {QStringLiteral("eligibility_query_failed")};
            finish(&check);
            return check;
        }
        if (!q->next()) {
            reasons = {QStringLiteral("artifact_missing")};
            finish(&check);
            return check;
        }
        check.artifactVersion = q->value(0).toInt();
        check.artifactType = q->value(1).toString();
        check.candidateBytes = q->value(2).toLongLong();
        manifest = q->value(3).toString();
        state = q->value(4).toString();
        sole = q->value(5).toInt();
        objectId = q->value(6).toLongLong();
        fileKey = q->value(7);
        filePk = fileKey.isNull() ? 0 : fileKey.toLongLong();
        fileStatus = q->value(8).toString();
        taskStatus = q->value(9).toString();
        ackAt = q->value(10);
        dstNode = q->value(11).toString();
        localNode = q->value(12).toString();
        legalHold = q->value(13).toInt();
        materialExpiry = q->value(14);
        clearedAt = q->value(15);
        archiveStatus = q->value(16).toString();
        waitDeadline = q->value(17).toLongLong();
        blockCode = q->value(18).toString();
        sha256 = q->value(19).toString();
    }
    // Read once: a lease or reference expiring while the evaluation runs is judged against the same moment.
    const qint64 now = contentLedgerNow();
    const QString& type = check.artifactType;

    if (oneOf(state, {"deleted", "deleting"}))
        reasons << QStringLiteral("artifact_not_available");
    if (oneOf(state, {"unknown", "failed"}))
        reasons << QStringLiteral("artifact_state_unknown");
    if (oneOf(manifest, {"unknown", "building"}))
        reasons << QStringLiteral("manifest_not_committed");
    if (sole != 0)
        reasons << QStringLiteral("sole_archive_retry_source");
    qint64 n = 0;
    if (!countRows(db, kLeaseCountSql, {objectId, now, artifactId}, &n))
        reasons << QStringLiteral("lease_query_failed");
    else if (n > 0)
        reasons << QStringLiteral("active_processing_or_transfer_lease");

    const bool ackPending = !dstNode.isEmpty() && dstNode != localNode && ackAt.isNull();
    const auto liveReferences = [&](const QString& sql) {
        qint64 live = 0;
        if (!countRows(db, sql, {objectId, now}, &live))
            reasons << QStringLiteral("reference_query_failed");
        else if (live > 0)
            reasons << QStringLiteral("active_business_reference");
    };

    if (type == QLatin1String("archive")) {
        if (archiveStatus == QLatin1String("success")) {
            reasons << QStringLiteral("archive_permanent_retention");
            check.reclaimAction = QStringLiteral("none");
        } else {
            check.reclaimAction = QStringLiteral("delete_path");
            if (state != QLatin1String("reclaimable"))
                reasons << QStringLiteral("uncommitted_archive_not_released");
            if (manifest != QLatin1String("abandoned"))
                reasons << QStringLiteral("uncommitted_archive_manifest_active");
            qint64 sources = 0;
            if (!countRows(db, kRetrySourceCountSql, {objectId, artifactId}, &sources))
                reasons << QStringLiteral("archive_retry_source_query_failed");
            else if (sources < 1)
                reasons << QStringLiteral("archive_retry_source_missing");
        }
    } else if (type == QLatin1String("chunk")) {
        check.reclaimAction = QStringLiteral("delete_tree");
        bool durableOutput = false;
        qint64 outputs = 0;
        if (!countRows(db, kDurableOutputCountSql, {objectId}, &outputs))
            reasons << QStringLiteral("durable_output_query_failed");
        else
            durableOutput = outputs > 0;
        if (taskStatus == QLatin1String("C") || fileStatus == QLatin1String("C")) {
            // A cancelled upload's chunks may go although their manifest never committed.
            if (state != QLatin1String("reclaimable"))
                reasons << QStringLiteral("cancelled_upload_not_released");
            else
                reasons.removeAll(QStringLiteral("manifest_not_committed"));
            if (!durableOutput)
                liveReferences(kLiveReferenceCountSql);
        } else {
            if (filePk < 1 || fileStatus != QLatin1String("F"))
                reasons << QStringLiteral("upload_or_finalize_not_complete");
            if (!durableOutput)
                reasons << QStringLiteral("durable_output_missing");
            const bool waitExpired =
                taskStatus == QLatin1String("E") && waitDeadline > 0 && waitDeadline <= now && !blockCode.isEmpty();
            if (ackPending && !waitExpired)
                reasons << QStringLiteral("cross_node_ack_pending");
        }
    } else if (oneOf(type, {"final", "cipher"})) {
        check.reclaimAction = QStringLiteral("delete_path");
        const bool abandonedRelease =
            state == QLatin1String("reclaimable") && manifest == QLatin1String("abandoned") && sole == 0;
        bool equivalent = false;
        if (!sha256.isEmpty()) {
            qint64 copies = 0;
            if (!countRows(db, kEquivalentCountSql, {objectId, type, artifactId, check.candidateBytes, sha256},
                           &copies))
                reasons << QStringLiteral("equivalent_artifact_query_failed");
            else
                equivalent = copies > 0;
        }
        const bool released = state == QLatin1String("reclaimable") && (equivalent || abandonedRelease);
        if (!released) {
            liveReferences(kLiveBusinessReferenceCountSql);
            if (filePk < 1 || fileStatus != QLatin1String("F"))
                reasons << QStringLiteral("finalized_file_state_missing");
            if (ackPending)
                reasons << QStringLiteral("cross_node_ack_pending");
        }
        qint64 pending = 0;
        const bool pendingRead = countRows(db, kArchivePendingCountSql, {fileKey}, &pending);
        if (!pendingRead)
            reasons << QStringLiteral("archive_retry_state_query_failed");
        if (!abandonedRelease) {
            if (pendingRead && pending > 0)
                reasons << QStringLiteral("archive_retry_pending");
            if (!oneOf(manifest, {"committed", "verified"}))
                reasons << QStringLiteral("manifest_not_committed");
            if (!oneOf(state, {"reclaimable", "durable", "verified"}))
                reasons << QStringLiteral("artifact_not_reclaimable");
        }
    } else if (oneOf(type, {"prepared", "plain", "preview"})) {
        check.reclaimAction = QStringLiteral("delete_path");
        if (state != QLatin1String("reclaimable"))
            reasons << (type == QLatin1String("preview") ? QStringLiteral("preview_not_released")
                                                         : QStringLiteral("prepared_not_released"));
    } else if (type == QLatin1String("capture")) {
        check.reclaimAction = QStringLiteral("delete_path");
        const bool abandoned =
            state == QLatin1String("reclaimable") && manifest == QLatin1String("abandoned") && sole == 0;
        if (!abandoned && archiveStatus != QLatin1String("success"))
            reasons << QStringLiteral("archive_not_verified");
    } else if (type == QLatin1String("approval_attachment")) {
        check.reclaimAction = QStringLiteral("clear_sqlite");
        if (legalHold != 0)
            reasons << QStringLiteral("approval_attachment_legal_hold");
        if (materialExpiry.isNull())
            reasons << QStringLiteral("approval_attachment_retention_unknown");
        else if (now < materialExpiry.toLongLong())
            reasons << QStringLiteral("approval_attachment_retention_active");
        if (state != QLatin1String("reclaimable"))
            reasons << QStringLiteral("approval_attachment_not_released");
        if (!clearedAt.isNull())
            reasons << QStringLiteral("approval_attachment_already_cleared");
        liveReferences(kLiveReferenceCountSql);
    } else {
        check.reclaimAction = QStringLiteral("delete_path");
        liveReferences(kLiveReferenceCountSql);
        if (state != QLatin1String("reclaimable"))
            reasons << QStringLiteral("artifact_not_marked_reclaimable");
    }
    finish(&check);
    return check;
}

bool VyrnContentLedgerService::recordCleanupItem(const QString& runId, const ContentReclaimCheck& check,
                                                 const QString& executionStatus, const QString& executionError,
                                                 QString* err)
{
    const qint64 now = contentLedgerNow();
    VyrnStatement q(
        db,
        QStringLiteral(
            "INSERT INTO maintenance_cleanup_item(run_id, artifact_id, artifact_version, eligible, artifact_type, "
            "candidate_bytes, protected_reasons_json, reclaim_action, execution_status, execution_error, created_at, "
            "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(run_id, artifact_id) DO UPDATE SET "
            "artifact_version=excluded.artifact_version, eligible=excluded.eligible, "
            "artifact_type=excluded.artifact_type, candidate_bytes=excluded.candidate_bytes, "
            "protected_reasons_json=excluded.protected_reasons_json, reclaim_action=excluded.reclaim_action, "
            "execution_status=excluded.execution_status, execution_error=excluded.execution_error, "
            "updated_at=excluded.updated_at"));
    q->addBindValue(runId);
    q->addBindValue(check.artifactId);
    q->addBindValue(check.artifactVersion);
    q->addBindValue(check.eligible ? 1 : 0);
    q->addBindValue(check.artifactType.isNull() ? QStringLiteral("") : check.artifactType);
    q->addBindValue(check.candidateBytes);
    q->addBindValue(compactJsonValueText(QJsonArray::fromStringList(check.protectedReasons)));
    q->addBindValue(check.reclaimAction.isNull() ? QStringLiteral("") : check.reclaimAction);
    q->addBindValue(executionStatus);
    q->addBindValue(executionError.isEmpty() ? QVariant() : QVariant(executionError));
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q->exec()) {
        setErr(err, QStringLiteral("cleanup_item_upsert_failed:") + dbText(q.query()));
        return false;
    }
    return true;
}

QString VyrnContentLedgerService::resolveReclaimTarget(qint64 artifactId, QString* artifactType, QString* reclaimAction)
{
    VyrnStatement q(
        db,
        QStringLiteral(
            "SELECT artifact_type, COALESCE(relative_path,''), COALESCE(external_path,''), COALESCE(volume_role,'') "
            "FROM content_artifact WHERE id=?"));
    q->addBindValue(artifactId);
    if (!q->exec() || !q->next())
        return QString();
    const QString type = q->value(0).toString();
    const QString relative = q->value(1).toString();
    const QString external = q->value(2).toString();
    const QString role = q->value(3).toString();
    if (artifactType)
        *artifactType = type;
    if (reclaimAction)
        *reclaimAction = type == QLatin1String("chunk")                 ? QStringLiteral("delete_tree")
                         : type == QLatin1String("approval_attachment") ? QStringLiteral("clear_sqlite")
                                                                        : QStringLiteral("delete_path");
    if (type == QLatin1String("approval_attachment"))
        return QString();
    if (!relative.isEmpty()) {
        const QString normalized = normalizeRelativePath(relative);
        if (normalized.isEmpty())
            return QString();
        const QString path = absoluteCleanPath(dataRoot_ + QLatin1Char('/') + normalized);
        return isPathInsideRoot(path, dataRoot_) ? path : QString();
    }
    if (!external.isEmpty()) {
        const bool archive = role == QLatin1String("archive") && !archiveRoot_.isEmpty();
        return isPathInsideRoot(external, archive ? archiveRoot_ : dataRoot_) ? absoluteCleanPath(external) : QString();
    }
    return QString();
}

bool VyrnContentLedgerService::executeReclaimAction(const ContentReclaimCheck& check, QString* err)
{
    QString type, action;
    const QString path = resolveReclaimTarget(check.artifactId, &type, &action);
    if (action == QLatin1String("clear_sqlite")) {
        const qint64 now = contentLedgerNow();
        {
            VyrnStatement q(
                db, QStringLiteral("UPDATE approval_material SET content_b64=NULL, content_cleared_at=?, updated_at=?, "
                                   "content_clear_reason='retention_expired' WHERE legal_hold=0 AND content_object_id="
                                   "(SELECT content_object_id FROM content_artifact WHERE id=?)"));
            q->addBindValue(now);
            q->addBindValue(now);
            q->addBindValue(check.artifactId);
            if (!q->exec()) {
                setErr(err, QStringLiteral("approval_material_clear_failed:") + dbText(q.query()));
                return false;
            }
        }
        // Gives freed pages back only under incremental auto-vacuum; harmless otherwise.
        QSqlQuery vacuum(db);
        if (vacuum.exec(QStringLiteral("PRAGMA incremental_vacuum(16)")))
            while (vacuum.next()) {
            }
        return true;
    }
    const bool inArchive = !archiveRoot_.isEmpty() && !path.isEmpty() && isPathInsideRoot(path, archiveRoot_);
    const QString root = inArchive ? archiveRoot_ : dataRoot_;
    if (path.isEmpty() || !isPathInsideRoot(path, root)) {
        setErr(err, QStringLiteral("artifact_path_not_managed"));
        return false;
    }
    const QFileInfo target(path);
    if (!target.exists() && !target.isSymLink()) {
        pruneEmptyParentDirectories(path, root);
        return true;
    }
    if (action == QLatin1String("delete_tree") && target.isDir() && !target.isSymLink()) {
        // removeRecursively removes links found inside, never what they point to.
        if (!QDir(path).removeRecursively()) {
            setErr(err, QStringLiteral("artifact_tree_delete_failed"));
            return false;
        }
    } else if (!QFile::remove(path)) {
        setErr(err, action == QLatin1String("delete_tree") ? QStringLiteral("artifact_tree_delete_failed")
                                                             : QStringLiteral("artifact_file_delete_failed"));
        return false;
    }
    pruneEmptyParentDirectories(path, root);
    return true;
}

void pruneEmptyParentDirectories(const QString& deletedPath, const QString& root)
{
    const QString top = absoluteCleanPath(root);
    if (top.isEmpty())
        return;
    const QString prefix = top.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/');
    QString dir = absoluteCleanPath(QFileInfo(absoluteCleanPath(deletedPath)).path());
    while (!dir.isEmpty() && dir != top && dir.startsWith(prefix)) {
        // rmdir removes only an empty directory, so no listing is needed: a parent holding thousands of task
        // directories is not read once per deleted file.
        const QFileInfo info(dir);
        // A writer may just have created this directory for a new file; it retries once when its open fails.
        if (!QDir(info.path()).rmdir(info.fileName()))
            return;
        dir = absoluteCleanPath(info.path());
    }
}

bool beginLedgerTransaction(QSqlDatabase& db, QString* err)
{
    return beginLedgerTransaction(db, err, [](int ms) { QThread::msleep(ulong(ms)); });
}

bool beginLedgerTransaction(QSqlDatabase& db, QString* err, const std::function<void(int)>& sleepMs)
{
    constexpr int kAttempts = 6;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        QSqlError error;
        {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                if (err)
                    err->clear();
                return true;
            }
            error = q.lastError();
        }
        const QString text = sqliteErrorText(error);
        setErr(err, text);
        bool numeric = false;
        const int native = error.nativeErrorCode().toInt(&numeric);
        const bool busy = numeric && native > 0 ? (native == 5 || native == 6) : isSqliteBusyText(text);
        if (!busy || attempt == kAttempts)
            return false;
        if (sleepMs)
            sleepMs(50 * attempt);
    }
    return false;
}

bool VyrnContentLedgerService::reclaimArtifact(qint64 artifactId, const QString& runId, ContentReclaimCheck* check,
                                               QString* err, qint64 tenantId, int plannedVersion,
                                               const QString& plannedType, const QString& plannedLocatorDigest)
{
    const auto record = [&](const ContentReclaimCheck& c, const QString& status, const QString& error) {
        if (!runId.isEmpty())
            recordCleanupItem(runId, c, status, error, nullptr);
    };
    const auto updateState = [&](const QString& sql, const QVariantList& binds, int* changed, QString* text) {
        VyrnStatement q(db, sql);
        for (const QVariant& v : binds)
            q->addBindValue(v);
        if (!q->exec()) {
            *text = dbText(q.query());
            return false;
        }
        *changed = q->numRowsAffected();
        return true;
    };

    // 1. A delete of this plan that stopped between the mark and the final update: finish it or roll it back.
    if (plannedVersion > 0 && !plannedType.isEmpty() && !plannedLocatorDigest.isEmpty()) {
        ArtifactRow row;
        bool found = false;
        {
            VyrnStatement q(
                db,
                QStringLiteral(
                    "SELECT version, artifact_type, state, COALESCE(tenant_id,0), physical_size FROM content_artifact "
                    "WHERE id=?"));
            q->addBindValue(artifactId);
            if (q->exec() && q->next()) {
                found = true;
                row.version = q->value(0).toInt();
                row.type = q->value(1).toString();
                row.state = q->value(2).toString();
                row.tenantId = q->value(3).toLongLong();
                row.physicalSize = q->value(4).toLongLong();
            }
        }
        if (found && row.state == QLatin1String("deleting") && row.version == plannedVersion + 1 &&
            !(tenantId > 0 && row.tenantId != tenantId)) {
            const qint64 markedVersion = plannedVersion + 1;
            ContentReclaimCheck c;
            c.artifactId = artifactId;
            c.artifactVersion = markedVersion;
            c.artifactType = row.type;
            c.candidateBytes = row.physicalSize;
            const auto restore = [&](const QString& reason) {
                int changed = 0;
                QString text;
                const qint64 now = contentLedgerNow();
                if (!updateState(QStringLiteral("UPDATE content_artifact SET state='reclaimable', version=version+1, "
                                                "updated_at=? WHERE id=? AND state='deleting' AND version=?"),
                                 {now, artifactId, markedVersion}, &changed, &text) ||
                    changed != 1) {
                    setErr(err, text.isEmpty() ? QStringLiteral("artifact_delete_recovery_restore_conflict")
                                                 : QStringLiteral("artifact_delete_recovery_restore_failed:") + text);
                    return false;
                }
                if (!reason.isEmpty())
                    c.protectedReasons << reason;
                dedupe(&c.protectedReasons);
                c.eligible = false;
                c.artifactVersion = plannedVersion + 2;
                if (check)
                    *check = c;
                return true;
            };
            if (row.type != plannedType)
                return restore(QStringLiteral("artifact_type_changed_since_plan"));
            QString digestErr;
            const QString digest = artifactLocatorDigest(artifactId, &digestErr);
            if (digest.isEmpty())
                return restore(QStringLiteral("artifact_locator_unavailable_since_plan"));
            if (digest != plannedLocatorDigest)
                return restore(QStringLiteral("artifact_locator_changed_since_plan"));
            c = evaluateReclaim(artifactId);
            for (const char* reason : kDeletingStateReasons)
                c.protectedReasons.removeAll(QLatin1String(reason));
            finish(&c);
            if (!c.eligible)
                return restore(QString());
            QString actionErr;
            if (!executeReclaimAction(c, &actionErr)) {
                int changed = 0;
                QString text;
                updateState(QStringLiteral("UPDATE content_artifact SET state='failed', error_code=?, "
                                           "version=version+1, updated_at=? WHERE id=? AND state='deleting' "
                                           "AND version=?"),
                            {actionErr, contentLedgerNow(), artifactId, markedVersion}, &changed, &text);
                setErr(err, actionErr);
                return false;
            }
            int changed = 0;
            QString text;
            const qint64 now = contentLedgerNow();
            if (!updateState(QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, "
                                            "deleted_at=?, error_code=NULL, version=version+1, updated_at=? "
                                            "WHERE id=? AND state='deleting' AND version=?"),
                             {now, now, artifactId, markedVersion}, &changed, &text) ||
                changed != 1) {
                setErr(err, text.isEmpty() ? QStringLiteral("artifact_delete_recovery_state_conflict")
                                             : QStringLiteral("artifact_delete_recovery_commit_failed:") + text);
                return false;
            }
            c.artifactVersion = plannedVersion + 2;
            c.candidateBytes = row.physicalSize;
            if (check)
                *check = c;
            return true;
        }
    }

    // 2. Revalidation against the plan, when one is given.
    ContentReclaimCheck c = evaluateReclaim(artifactId);
    if (plannedVersion > 0 && plannedVersion != c.artifactVersion) {
        c.eligible = false;
        c.protectedReasons << QStringLiteral("artifact_version_changed_since_plan");
    }
    if (!plannedType.isEmpty() && plannedType != c.artifactType) {
        c.eligible = false;
        c.protectedReasons << QStringLiteral("artifact_type_changed_since_plan");
    }
    if (!plannedLocatorDigest.isEmpty()) {
        QString digestErr;
        const QString digest = artifactLocatorDigest(artifactId, &digestErr);
        if (digest.isEmpty()) {
            c.eligible = false;
            c.protectedReasons << QStringLiteral("artifact_locator_unavailable_since_plan");
        } else if (digest != plannedLocatorDigest) {
            c.eligible = false;
            c.protectedReasons << QStringLiteral("artifact_locator_changed_since_plan");
        }
    }

    // 3. Protected: nothing changes.
    if (!c.eligible) {
        record(c, QStringLiteral("protected"), QString());
        if (check)
            *check = c;
        return true;
    }

    if (!continueAfterStep("evaluated", artifactId)) {
        setErr(err, QStringLiteral("reclaim_stopped_for_testing"));
        return false;
    }
    // 4. Mark, guarded by the evaluated version: of two reclaims racing, only one gets here.
    {
        int changed = 0;
        QString text;
        const bool ran =
            updateState(QStringLiteral("UPDATE content_artifact SET state='deleting', version=version+1, updated_at=? "
                                       "WHERE id=? AND version=? AND state<>'deleted' AND (?<=0 OR tenant_id=?)"),
                        {contentLedgerNow(), artifactId, c.artifactVersion, tenantId, tenantId}, &changed, &text);
        if (!ran || changed < 1) {
            ContentReclaimCheck fresh = evaluateReclaim(artifactId);
            fresh.eligible = false;
            QString reason = QStringLiteral("artifact_changed_during_revalidation");
            if (tenantId > 0) {
                VyrnStatement q(db, QStringLiteral("SELECT tenant_id FROM content_artifact WHERE id=?"));
                q->addBindValue(artifactId);
                if (q->exec() && q->next() && q->value(0).toLongLong() != tenantId)
                    reason = QStringLiteral("artifact_outside_requested_tenant");
            }
            fresh.protectedReasons << reason;
            record(fresh, QStringLiteral("protected"), QString());
            if (check)
                *check = fresh;
            return true;
        }
    }
    if (!continueAfterStep("marked", artifactId)) {
        setErr(err, QStringLiteral("reclaim_stopped_for_testing"));
        return false;
    }

    // 5. Act, outside any transaction of ours, then record the outcome.
    const int markedVersion = c.artifactVersion + 1;
    QString actionErr;
    if (!executeReclaimAction(c, &actionErr)) {
        // Only the row this call marked: a writer that revived it, or a plan that finished it meanwhile, keeps
        // its state.
        int changed = 0;
        QString text;
        updateState(QStringLiteral("UPDATE content_artifact SET state='failed', error_code=?, version=version+1, "
                                   "updated_at=? WHERE id=? AND state='deleting' AND version=?"),
                    {actionErr, contentLedgerNow(), artifactId, markedVersion}, &changed, &text);
        record(c, QStringLiteral("failed"), actionErr);
        setErr(err, actionErr);
        return false;
    }
    {
        int changed = 0;
        QString text;
        const qint64 now = contentLedgerNow();
        // Guarded by "deleting" only: a row revived by an upsert meanwhile keeps its new state.
        if (!updateState(QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, deleted_at=?, "
                                        "error_code=NULL, version=version+1, updated_at=? "
                                        "WHERE id=? AND state='deleting'"),
                         {now, now, artifactId}, &changed, &text)) {
            setErr(err, QStringLiteral("artifact_delete_commit_failed:") + text);
            return false;
        }
    }
    record(c, QStringLiteral("released"), QString());
    if (check)
        *check = c;
    return true;
}
