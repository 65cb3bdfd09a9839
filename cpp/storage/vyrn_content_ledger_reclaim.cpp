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
#include <optional>

namespace
{

// Holds 0 while the system clock is in use; a positive value replaces it for every caller of
// contentLedgerNow. Atomic, so it can be set while another thread reads it.
std::atomic<qint64> frozenClock{0};

// Guards stepHook, since a std::function can't be replaced and copied from two threads at once.
std::mutex stepHookMutex;
std::function<bool(const QString&, qint64)> stepHook;

// Asks the installed hook whether a reclaim may go on after the named step. With no hook it
// answers true, so a normal run passes straight through.
bool continueAfterStep(const char* step, qint64 artifactId)
{
    std::function<bool(const QString&, qint64)> hook;
    {
        // The hook is copied under the lock and called after the lock is released, so a hook that
        // installs or clears a hook itself doesn't deadlock on this mutex.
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
    "COALESCE((SELECT r.status FROM file_archive_record r WHERE r.id={max({max("
    "COALESCE((SELECT x.id FROM file_archive_record x WHERE x.archive_artifact_id=a.id ORDER BY x.id DESC LIMIT 1),0),"
    "COALESCE((SELECT x.id FROM file_archive_record x WHERE x.capture_artifact_id=a.id ORDER BY x.id DESC LIMIT 1),0))},"
    "COALESCE((SELECT x.id FROM file_archive_record x WHERE a.artifact_type='archive' AND x.file_pk=a.file_pk "
    "ORDER BY x.id DESC LIMIT 1),0))}),''), "
    "COALESCE(t.storage_wait_deadline_at,0), COALESCE(t.storage_block_code,''), COALESCE(a.sha256,'') "
    "FROM content_artifact a LEFT JOIN task_file f ON f.id=a.file_pk LEFT JOIN task t ON t.id=f.task_pk "
    "LEFT JOIN approval_material m ON m.id=(SELECT y.id FROM approval_material y "
    "WHERE y.content_object_id=a.content_object_id ORDER BY y.id DESC LIMIT 1) "
    "WHERE a.id=?");

// Binds the object, the moment and the artifact, in that order. A lease without an artifact_id
// covers every artifact of the object. The expiry test is strict: a lease with expires_at 1000 no
// longer counts at 1000.
const QString kLeaseCountSql = QStringLiteral(
    "SELECT COUNT(*) FROM processing_lease WHERE content_object_id=? AND state='active' AND expires_at>? "
    "AND (artifact_id IS NULL OR artifact_id=?)");
// Counts per content object, not per file: one final or cipher that is durable or verified under a
// committed or verified manifest is enough for judgeChunk.
const QString kDurableOutputCountSql = QStringLiteral(
    "SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND artifact_type IN ('final','cipher') "
    "AND state IN ('durable','verified') AND manifest_state IN ('committed','verified')");
// Another artifact is equivalent when object, type, size and hash all match. The id<>? test keeps
// the artifact from vouching for itself.
const QString kEquivalentCountSql =
    QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND artifact_type=? AND id<>? "
                   "AND physical_size=? AND sha256=? AND state IN ('durable','verified') "
                   "AND manifest_state IN ('committed','verified')");
// What an archive could be made from again: a capture flagged as sole retry source, or a final or
// cipher, of the same object and in good state. The artifact being judged is left out by its id.
const QString kRetrySourceCountSql =
    QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND id<>? "
                   "AND ((artifact_type='capture' AND sole_retry_source=1) OR artifact_type IN ('final','cipher')) "
                   "AND state IN ('durable','verified') AND manifest_state IN ('committed','verified')");
// Written as an exclusion, so a status this list doesn't name, a failed one included, counts as
// still pending.
const QString kArchivePendingCountSql = QStringLiteral(
    "SELECT COUNT(*) FROM file_archive_record WHERE file_pk=? AND status NOT IN ('success','skipped','deleted')");
// A reference without an expiry stays live for as long as it is active; one with an expiry stops
// counting at that very second.
const QString kLiveReferenceCountSql =
    QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND active=1 "
                   "AND (expires_at IS NULL OR expires_at>?)");
// The same count without archive references, so that an archive's own reference to the object
// doesn't hold its final or cipher.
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

// Keeps the first occurrence of each reason and so the order in which the judges added them.
// Repeats are expected: for example, manifest_not_committed can come from both judgeCommonState
// and judgeFinalOrCipher.
void dedupe(QStringList* reasons)
{
    QStringList unique;
    for (const QString& r : *reasons)
        if (!unique.contains(r))
            unique.append(r);
    *reasons = unique;
}

// Eligibility is derived from the reasons alone: an empty list means the artifact may go. It has
// to run after the last change to the list, and a reason added later must clear eligible by hand,
// as revalidateAgainstPlan does.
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

// The few columns needed to recognise an interrupted delete. A tenantId of 0 stands for a row
// without a tenant, because readArtifactRow coalesces NULL to 0.
struct ArtifactRow {
    int version = 0;
    QString type;
    QString state;
    qint64 tenantId = 0;
    qint64 physicalSize = 0;
};

}  // namespace

// Zero or a negative value gives control back to the system clock, because contentLedgerNow takes
// the frozen value only when it is above zero.
void setContentLedgerClockForTesting(qint64 unixSeconds)
{
    frozenClock.store(unixSeconds);
}

// An empty function removes the hook. A reclaim that has already copied the old hook still
// finishes that one call with it.
void setReclaimStepHookForTesting(std::function<bool(const QString&, qint64)> hook)
{
    std::lock_guard<std::mutex> lock(stepHookMutex);
    stepHook = std::move(hook);
}

// Unix seconds for the lease, reference and retention comparisons and for the timestamps written
// here. The frozen value is loaded once, so the test and the returned value can't come from two
// different settings.
qint64 contentLedgerNow()
{
    const qint64 frozen = frozenClock.load();
    return frozen > 0 ? frozen : QDateTime::currentSecsSinceEpoch();
}

// The statements with their placeholders unbound, exactly as the evaluation runs them. The list is
// kept by hand: a statement added to the evaluation has to be added here too.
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

namespace
{

// The artifact as the context statement reads it, and the moment it is judged at.
struct ReclaimContext {
    // Text columns that a left join may leave without a row arrive as empty strings, since the
    // context statement coalesces them. The judges can therefore compare them without a null
    // check.
    QString manifest, state, fileStatus, taskStatus, dstNode, localNode, archiveStatus, blockCode, sha256;
    qint64 objectId = 0, filePk = 0, waitDeadline = 0;
    // Kept as variants because NULL carries meaning here: no file, no acknowledgement, unknown
    // retention, not yet cleared. Converted to numbers, those cases would look like 0.
    QVariant fileKey, ackAt, materialExpiry, clearedAt;
    int sole = 0, legalHold = 0;
    // now and ackPending don't come from the row. evaluateReclaim sets them after the read, and
    // both must be in place before judgeByType runs.
    qint64 now = 0;
    bool ackPending = false;
};

// The context row into *ctx and the artifact's own figures into *check; false with the one reason when there is
// no row to judge.
bool readReclaimContext(const QSqlDatabase& db, qint64 artifactId, ReclaimContext* ctx, ContentReclaimCheck* check)
{
    VyrnStatement q(db, kContextSql);
    q->addBindValue(artifactId);
    if (!q->exec()) {
        // A failed query becomes a protecting reason, so the artifact is kept whenever it can't be
        // judged.
        check->protectedReasons = {QStringLiteral("eligibility_query_failed")};
        return false;
    }
    if (!q->next()) {
        check->protectedReasons = {QStringLiteral("artifact_missing")};
        return false;
    }
    // The indexes follow the column order of kContextSql. A column inserted in the middle of that
    // statement shifts every read after it.
    check->artifactVersion = q->value(0).toInt();
    check->artifactType = q->value(1).toString();
    check->candidateBytes = q->value(2).toLongLong();
    ctx->manifest = q->value(3).toString();
    ctx->state = q->value(4).toString();
    ctx->sole = q->value(5).toInt();
    ctx->objectId = q->value(6).toLongLong();
    ctx->fileKey = q->value(7);
    // The number is for the judges' "filePk < 1" tests, where 0 means no file; fileKey stays
    // beside it so that a NULL can still be bound as NULL.
    ctx->filePk = ctx->fileKey.isNull() ? 0 : ctx->fileKey.toLongLong();
    ctx->fileStatus = q->value(8).toString();
    ctx->taskStatus = q->value(9).toString();
    ctx->ackAt = q->value(10);
    ctx->dstNode = q->value(11).toString();
    ctx->localNode = q->value(12).toString();
    ctx->legalHold = q->value(13).toInt();
    ctx->materialExpiry = q->value(14);
    ctx->clearedAt = q->value(15);
    ctx->archiveStatus = q->value(16).toString();
    ctx->waitDeadline = q->value(17).toLongLong();
    ctx->blockCode = q->value(18).toString();
    ctx->sha256 = q->value(19).toString();
    return true;
}

// The reasons every type shares: the artifact's and its manifest's states, the sole retry source, live leases.
void judgeCommonState(const QSqlDatabase& db, qint64 artifactId, const ReclaimContext& ctx, QStringList& reasons)
{
    // A row already in "deleting" is protected here, which stops a second ordinary reclaim.
    // finishInterruptedDelete takes this reason out again when it resumes its own delete.
    if (oneOf(ctx.state, {"deleted", "deleting"}))
        reasons << QStringLiteral("artifact_not_available");
    if (oneOf(ctx.state, {"unknown", "failed"}))
        reasons << QStringLiteral("artifact_state_unknown");
    // An "abandoned" manifest passes this test; the judges of the single types decide what it
    // allows. judgeChunk withdraws this reason for a released cancelled upload, so it must already
    // be in the list by then.
    if (oneOf(ctx.manifest, {"unknown", "building"}))
        reasons << QStringLiteral("manifest_not_committed");
    if (ctx.sole != 0)
        reasons << QStringLiteral("sole_archive_retry_source");
    qint64 n = 0;
    // The binds follow the placeholders of kLeaseCountSql: object, moment, artifact. A count that
    // can't be read protects the artifact just as a live lease does.
    if (!countRows(db, kLeaseCountSql, {ctx.objectId, ctx.now, artifactId}, &n))
        reasons << QStringLiteral("lease_query_failed");
    else if (n > 0)
        reasons << QStringLiteral("active_processing_or_transfer_lease");
}

// The caller picks the statement, with or without archive references. Both take the object and
// then the moment, so one bind list serves either; a new statement passed here must keep that
// order.
void judgeLiveReferences(const QSqlDatabase& db, const QString& sql, const ReclaimContext& ctx, QStringList& reasons)
{
    qint64 live = 0;
    if (!countRows(db, sql, {ctx.objectId, ctx.now}, &live))
        reasons << QStringLiteral("reference_query_failed");
    else if (live > 0)
        reasons << QStringLiteral("active_business_reference");
}

void judgeArchive(const QSqlDatabase& db, qint64 artifactId, const ReclaimContext& ctx, ContentReclaimCheck& check)
{
    QStringList& reasons = check.protectedReasons;
    // Only the newest archive record counts. Once it says success the archive is kept for good and
    // the action is "none"; reasons already added by judgeCommonState stay in the list.
    if (ctx.archiveStatus == QLatin1String("success")) {
        reasons << QStringLiteral("archive_permanent_retention");
        check.reclaimAction = QStringLiteral("none");
        return;
    }
    check.reclaimAction = QStringLiteral("delete_path");
    // An archive that didn't succeed may go only when its state is "reclaimable" and its manifest
    // "abandoned". Each test adds its own reason, so the answer shows everything that is still in
    // the way.
    if (ctx.state != QLatin1String("reclaimable"))
        reasons << QStringLiteral("uncommitted_archive_not_released");
    if (ctx.manifest != QLatin1String("abandoned"))
        reasons << QStringLiteral("uncommitted_archive_manifest_active");
    // Something must remain to build the archive from. With one durable final of the same object
    // the count is 1 and the archive may go; with 0 it stays.
    qint64 sources = 0;
    if (!countRows(db, kRetrySourceCountSql, {ctx.objectId, artifactId}, &sources))
        reasons << QStringLiteral("archive_retry_source_query_failed");
    else if (sources < 1)
        reasons << QStringLiteral("archive_retry_source_missing");
}

void judgeChunk(const QSqlDatabase& db, const ReclaimContext& ctx, ContentReclaimCheck& check)
{
    QStringList& reasons = check.protectedReasons;
    // A chunk artifact's path may be a directory, so its delete is recursive, unlike that of the
    // other types.
    check.reclaimAction = QStringLiteral("delete_tree");
    bool durableOutput = false;
    qint64 outputs = 0;
    // When the count fails, durableOutput stays false. Outside the cancelled branch the answer
    // then carries both durable_output_query_failed and durable_output_missing.
    if (!countRows(db, kDurableOutputCountSql, {ctx.objectId}, &outputs))
        reasons << QStringLiteral("durable_output_query_failed");
    else
        durableOutput = outputs > 0;
    if (ctx.taskStatus == QLatin1String("C") || ctx.fileStatus == QLatin1String("C")) {
        // A cancelled upload's chunks may go although their manifest never committed.
        if (ctx.state != QLatin1String("reclaimable"))
            reasons << QStringLiteral("cancelled_upload_not_released");
        else
            reasons.removeAll(QStringLiteral("manifest_not_committed"));
        // For a cancelled upload, live references matter only while no durable output exists. With
        // one in place, the references to the object don't hold its chunks.
        if (!durableOutput)
            judgeLiveReferences(db, kLiveReferenceCountSql, ctx, reasons);
        return;
    }
    // From here on the upload wasn't cancelled: the chunks may go once the file's status is "F"
    // and a durable output has taken their place.
    if (ctx.filePk < 1 || ctx.fileStatus != QLatin1String("F"))
        reasons << QStringLiteral("upload_or_finalize_not_complete");
    if (!durableOutput)
        reasons << QStringLiteral("durable_output_missing");
    // All four conditions are needed to stop waiting for the other node. A deadline of 0 means
    // none was set and never expires; a deadline of 1000 counts as expired from 1000 on, provided
    // the task status is "E" and a block code is recorded.
    const bool waitExpired = ctx.taskStatus == QLatin1String("E") && ctx.waitDeadline > 0 &&
                             ctx.waitDeadline <= ctx.now && !ctx.blockCode.isEmpty();
    if (ctx.ackPending && !waitExpired)
        reasons << QStringLiteral("cross_node_ack_pending");
}

void judgeFinalOrCipher(const QSqlDatabase& db, qint64 artifactId, const ReclaimContext& ctx,
                        ContentReclaimCheck& check)
{
    QStringList& reasons = check.protectedReasons;
    const QString& type = check.artifactType;
    check.reclaimAction = QStringLiteral("delete_path");
    // An output given up altogether: released, its manifest abandoned, and not the sole retry
    // source. This lifts more of the checks below than an equivalent copy does.
    const bool abandonedRelease =
        ctx.state == QLatin1String("reclaimable") && ctx.manifest == QLatin1String("abandoned") && ctx.sole == 0;
    bool equivalent = false;
    // Without a hash, equality can't be shown, so no equivalent is looked for and the stricter
    // path applies.
    if (!ctx.sha256.isEmpty()) {
        qint64 copies = 0;
        // The size bound is the candidateBytes read with the context row, and the type is this
        // artifact's own: a final doesn't stand in for a cipher.
        if (!countRows(db, kEquivalentCountSql, {ctx.objectId, type, artifactId, check.candidateBytes, ctx.sha256},
                       &copies))
            reasons << QStringLiteral("equivalent_artifact_query_failed");
        else
            equivalent = copies > 0;
    }
    // Take a "reclaimable" final with a committed manifest and one identical copy: equivalent is
    // true, so references, file state and acknowledgement are skipped, while a pending archive
    // below still protects it. Without the copy, all of them apply.
    const bool released = ctx.state == QLatin1String("reclaimable") && (equivalent || abandonedRelease);
    if (!released) {
        judgeLiveReferences(db, kLiveBusinessReferenceCountSql, ctx, reasons);
        if (ctx.filePk < 1 || ctx.fileStatus != QLatin1String("F"))
            reasons << QStringLiteral("finalized_file_state_missing");
        if (ctx.ackPending)
            reasons << QStringLiteral("cross_node_ack_pending");
    }
    qint64 pending = 0;
    // fileKey is bound as read. For an artifact without a file it is NULL, which equals no
    // file_pk, so the count is 0 and not an error.
    const bool pendingRead = countRows(db, kArchivePendingCountSql, {ctx.fileKey}, &pending);
    // An unreadable archive state protects even an abandoned output, which is why this test stands
    // outside the block below.
    if (!pendingRead)
        reasons << QStringLiteral("archive_retry_state_query_failed");
    if (!abandonedRelease) {
        if (pendingRead && pending > 0)
            reasons << QStringLiteral("archive_retry_pending");
        // This also catches an "abandoned" manifest that didn't qualify as an abandoned release,
        // for example because the state isn't "reclaimable". judgeCommonState lets that manifest
        // pass.
        if (!oneOf(ctx.manifest, {"committed", "verified"}))
            reasons << QStringLiteral("manifest_not_committed");
        if (!oneOf(ctx.state, {"reclaimable", "durable", "verified"}))
            reasons << QStringLiteral("artifact_not_reclaimable");
    }
}

void judgeApprovalAttachment(const QSqlDatabase& db, const ReclaimContext& ctx, ContentReclaimCheck& check)
{
    QStringList& reasons = check.protectedReasons;
    // The content sits in approval_material and not on disk, so this action updates rows and
    // resolves no path.
    check.reclaimAction = QStringLiteral("clear_sqlite");
    if (ctx.legalHold != 0)
        reasons << QStringLiteral("approval_attachment_legal_hold");
    // An unknown retention period protects. With an expiry of 1000 the attachment is still held at
    // 999 and free of this reason at 1000.
    if (ctx.materialExpiry.isNull())
        reasons << QStringLiteral("approval_attachment_retention_unknown");
    else if (ctx.now < ctx.materialExpiry.toLongLong())
        reasons << QStringLiteral("approval_attachment_retention_active");
    if (ctx.state != QLatin1String("reclaimable"))
        reasons << QStringLiteral("approval_attachment_not_released");
    // A set content_cleared_at means the content is gone already, so a second clear would release
    // nothing.
    if (!ctx.clearedAt.isNull())
        reasons << QStringLiteral("approval_attachment_already_cleared");
    judgeLiveReferences(db, kLiveReferenceCountSql, ctx, reasons);
}

// The rules of the artifact's type, each adding its reasons and setting how the artifact would go.
void judgeByType(const QSqlDatabase& db, qint64 artifactId, const ReclaimContext& ctx, ContentReclaimCheck& check)
{
    QStringList& reasons = check.protectedReasons;
    const QString& type = check.artifactType;
    if (type == QLatin1String("archive")) {
        judgeArchive(db, artifactId, ctx, check);
    } else if (type == QLatin1String("chunk")) {
        judgeChunk(db, ctx, check);
    } else if (oneOf(type, {"final", "cipher"})) {
        judgeFinalOrCipher(db, artifactId, ctx, check);
    } else if (oneOf(type, {"prepared", "plain", "preview"})) {
        // Intermediate files need no proof of a replacement: being released, on top of the common
        // checks, is enough.
        check.reclaimAction = QStringLiteral("delete_path");
        if (ctx.state != QLatin1String("reclaimable"))
            reasons << (type == QLatin1String("preview") ? QStringLiteral("preview_not_released")
                                                         : QStringLiteral("prepared_not_released"));
    } else if (type == QLatin1String("capture")) {
        check.reclaimAction = QStringLiteral("delete_path");
        // A capture goes either because it was given up or because the newest archive record says
        // success. An empty archive status, meaning no record was found, protects it.
        const bool abandoned = ctx.state == QLatin1String("reclaimable") &&
                               ctx.manifest == QLatin1String("abandoned") && ctx.sole == 0;
        if (!abandoned && ctx.archiveStatus != QLatin1String("success"))
            reasons << QStringLiteral("archive_not_verified");
    } else if (type == QLatin1String("approval_attachment")) {
        judgeApprovalAttachment(db, ctx, check);
    } else {
        // A type without rules of its own gets the cautious default: it must be marked
        // "reclaimable" and have no live reference of any kind, archive references included.
        check.reclaimAction = QStringLiteral("delete_path");
        judgeLiveReferences(db, kLiveReferenceCountSql, ctx, reasons);
        if (ctx.state != QLatin1String("reclaimable"))
            reasons << QStringLiteral("artifact_not_marked_reclaimable");
    }
}

}  // namespace

// Judges one artifact without writing anything. The order matters: the context row first, then the
// moment, the common reasons, ackPending, the rules of the type, and finish last. The answer
// carries the version it was judged at, which markDeleting later uses as its guard.
ContentReclaimCheck VyrnContentLedgerService::evaluateReclaim(qint64 artifactId)
{
    ContentReclaimCheck check;
    // Set before the read, so that an answer of "missing" or "query failed" still names its
    // artifact.
    check.artifactId = artifactId;
    ReclaimContext ctx;
    if (!readReclaimContext(db, artifactId, &ctx, &check)) {
        finish(&check);
        return check;
    }
    // Read once: a lease or reference expiring while the evaluation runs is judged against the same moment.
    ctx.now = contentLedgerNow();
    judgeCommonState(db, artifactId, ctx, check.protectedReasons);
    // Pending means that the task goes to a node other than this one and no acknowledgement is
    // recorded. With dstNode "B" and localNode "A" and no ackAt it is true; with both "A", or an
    // empty dstNode, it is false.
    ctx.ackPending = !ctx.dstNode.isEmpty() && ctx.dstNode != ctx.localNode && ctx.ackAt.isNull();
    judgeByType(db, artifactId, ctx, check);
    finish(&check);
    return check;
}

// Keeps one row per run and artifact: a repeated call in the same run overwrites the outcome.
// created_at isn't in the update list, so it still shows when the run first recorded the artifact.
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
    // A null QString would be bound as SQL NULL; check.artifactType is null when no row was read,
    // so a non-null string is sent in its place. The action below is treated likewise.
    q->addBindValue(check.artifactType.isNull() ? QStringLiteral("") : check.artifactType);
    q->addBindValue(check.candidateBytes);
    q->addBindValue(compactJsonValueText(QJsonArray::fromStringList(check.protectedReasons)));
    q->addBindValue(check.reclaimAction.isNull() ? QStringLiteral("") : check.reclaimAction);
    q->addBindValue(executionStatus);
    // "No error" is stored as NULL, so rows with an execution error can be picked out by a plain
    // null test.
    q->addBindValue(executionError.isEmpty() ? QVariant() : QVariant(executionError));
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q->exec()) {
        setErr(err, QStringLiteral("cleanup_item_upsert_failed:") + dbText(q.query()));
        return false;
    }
    return true;
}

// Turns the stored location into an absolute path under a managed root. An empty result means
// there is nothing that may be removed on disk: no row, an attachment, no path, or a path outside
// the roots.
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
    // Both outputs are filled before the path is examined, so a caller learns the action even when
    // the result is empty. executeReclaimAction relies on this for attachments. When the row can't
    // be read they are left untouched.
    if (artifactType)
        *artifactType = type;
    if (reclaimAction)
        *reclaimAction = type == QLatin1String("chunk")                 ? QStringLiteral("delete_tree")
                         : type == QLatin1String("approval_attachment") ? QStringLiteral("clear_sqlite")
                                                                        : QStringLiteral("delete_path");
    if (type == QLatin1String("approval_attachment"))
        return QString();
    // A relative path wins over an external one, and if it is rejected the external path isn't
    // tried.
    if (!relative.isEmpty()) {
        const QString normalized = normalizeRelativePath(relative);
        if (normalized.isEmpty())
            return QString();
        const QString path = absoluteCleanPath(dataRoot_ + QLatin1Char('/') + normalized);
        // Checked again after joining and cleaning, because it is the final absolute path that
        // gets deleted, not the stored text.
        return isPathInsideRoot(path, dataRoot_) ? path : QString();
    }
    if (!external.isEmpty()) {
        // The archive root applies only to the "archive" role and only when one is configured. In
        // every other case an external path must lie inside the data root, or it resolves to
        // nothing.
        const bool archive = role == QLatin1String("archive") && !archiveRoot_.isEmpty();
        return isPathInsideRoot(external, archive ? archiveRoot_ : dataRoot_) ? absoluteCleanPath(external) : QString();
    }
    return QString();
}

// Carries out the delete for a row already marked "deleting" and leaves the artifact's own state
// to the caller. The action is derived afresh from the row, not taken from check.reclaimAction.
// Running it twice is fine for files: a target that is already gone counts as done, which lets an
// interrupted delete be finished.
bool VyrnContentLedgerService::executeReclaimAction(const ContentReclaimCheck& check, QString* err)
{
    QString type, action;
    const QString path = resolveReclaimTarget(check.artifactId, &type, &action);
    if (action == QLatin1String("clear_sqlite")) {
        const qint64 now = contentLedgerNow();
        {
            // The hold is tested once more in the update itself, so material put on legal hold
            // after the evaluation keeps its content. The update covers all approval material of
            // the object, while the evaluation read only the newest.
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
    // The root is chosen by where the path lies. It also sets how far up the pruning of empty
    // directories may climb.
    const bool inArchive = !archiveRoot_.isEmpty() && !path.isEmpty() && isPathInsideRoot(path, archiveRoot_);
    const QString root = inArchive ? archiveRoot_ : dataRoot_;
    // The last check before anything on disk is touched. It also stops a row that couldn't be
    // read, since that leaves the path empty and the action unset.
    if (path.isEmpty() || !isPathInsideRoot(path, root)) {
        setErr(err, QStringLiteral("artifact_path_not_managed"));
        return false;
    }
    const QFileInfo target(path);
    // exists() follows links, so a link whose target is gone reports false. The isSymLink test
    // sends such a link on to be removed instead of taking it for already deleted.
    if (!target.exists() && !target.isSymLink()) {
        pruneEmptyParentDirectories(path, root);
        return true;
    }
    // A link standing where the chunk directory should be is not descended into: it falls through
    // to QFile::remove, which removes the link and leaves its target alone.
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
    // The target is already gone, so directories that can't be pruned don't turn the delete into a
    // failure.
    pruneEmptyParentDirectories(path, root);
    return true;
}

// Climbs from the deleted path's parent and removes directories until one isn't empty or the root
// is reached. With root /data and deleted path /data/a/b/f it tries /data/a/b, then /data/a, and
// stops at /data, which is kept.
void pruneEmptyParentDirectories(const QString& deletedPath, const QString& root)
{
    const QString top = absoluteCleanPath(root);
    if (top.isEmpty())
        return;
    // The trailing slash keeps /data2/x from passing as inside /data. A root that is "/" already
    // ends with one and must not get a second.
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

// The everyday form, which really sleeps between attempts and so blocks the calling thread. The
// overload below takes the sleep as a parameter.
bool beginLedgerTransaction(QSqlDatabase& db, QString* err)
{
    return beginLedgerTransaction(db, err, [](int ms) { QThread::msleep(ulong(ms)); });
}

bool beginLedgerTransaction(QSqlDatabase& db, QString* err, const std::function<void(int)>& sleepMs)
{
    constexpr int kAttempts = 6;
    if (!beginImmediateTransaction(db, err, QString(), kAttempts, sleepMs))
        return false;
    // Clears text the caller's string may still hold, so that after success an empty err can be
    // relied on.
    if (err)
        err->clear();
    return true;
}

namespace
{

// One reclaim call: the artifact, the plan it is checked against (empty when none) and where its answer goes.
struct ReclaimCall {
    // The struct holds references to the arguments of reclaimArtifact, so it is valid only during
    // that call and must not be stored.
    VyrnContentLedgerService& ledger;
    const QSqlDatabase& db;
    qint64 artifactId;
    const QString& runId;
    ContentReclaimCheck* check;
    QString* err;
    qint64 tenantId;
    int plannedVersion;
    const QString& plannedType;
    const QString& plannedLocatorDigest;

    void record(const ContentReclaimCheck& c, const QString& status, const QString& error) const
    {
        // Without a run id there is no run to report to and no row is written. An error from
        // writing the row is dropped: it must not change the outcome of a delete that has already
        // been decided.
        if (!runId.isEmpty())
            ledger.recordCleanupItem(runId, c, status, error, nullptr);
    }
    void answer(const ContentReclaimCheck& c) const
    {
        if (check)
            *check = c;
    }
};

// Runs one guarded update of the artifact's row: the rows it changed in *changed, or false with the text in *text.
bool updateArtifactState(const QSqlDatabase& db, const QString& sql, const QVariantList& binds, int* changed,
                         QString* text)
{
    // True means only that the statement ran. A guard that matched no row also gives true, with
    // *changed at 0, so a caller that depends on the guard must look at the count.
    VyrnStatement q(db, sql);
    for (const QVariant& v : binds)
        q->addBindValue(v);
    // *text is filled only on failure. Callers use this to tell the two cases apart: empty text
    // with no changed row is a conflict, any text is an SQL error.
    if (!q->exec()) {
        *text = dbText(q.query());
        return false;
    }
    *changed = q->numRowsAffected();
    return true;
}

// False covers both a failed read and a missing row. resumeInterruptedDelete treats them alike and
// leaves the answer to the ordinary evaluation.
bool readArtifactRow(const QSqlDatabase& db, qint64 artifactId, ArtifactRow* row)
{
    VyrnStatement q(
        db,
        QStringLiteral(
            "SELECT version, artifact_type, state, COALESCE(tenant_id,0), physical_size FROM content_artifact "
            "WHERE id=?"));
    q->addBindValue(artifactId);
    if (!q->exec() || !q->next())
        return false;
    row->version = q->value(0).toInt();
    row->type = q->value(1).toString();
    row->state = q->value(2).toString();
    row->tenantId = q->value(3).toLongLong();
    row->physicalSize = q->value(4).toLongLong();
    return true;
}

// Rolls an interrupted delete back to "reclaimable", the reason (if any) added to the check it answers.
bool restoreInterruptedDelete(const ReclaimCall& call, ContentReclaimCheck c, const QString& reason)
{
    // Each state change adds one to the version. A plan made at version 7 was marked at 8, and
    // this rollback writes 9, the plannedVersion + 2 set in the answer below.
    const qint64 markedVersion = call.plannedVersion + 1;
    int changed = 0;
    QString text;
    const qint64 now = contentLedgerNow();
    // State and version are both tested, so the rollback touches only the mark this plan made. If
    // another writer has moved the row on, nothing changes and the call reports a conflict.
    if (!updateArtifactState(call.db,
                             QStringLiteral("UPDATE content_artifact SET state='reclaimable', version=version+1, "
                                            "updated_at=? WHERE id=? AND state='deleting' AND version=?"),
                             {now, call.artifactId, markedVersion}, &changed, &text) ||
        changed != 1) {
        setErr(call.err, text.isEmpty() ? QStringLiteral("artifact_delete_recovery_restore_conflict")
                                        : QStringLiteral("artifact_delete_recovery_restore_failed:") + text);
        return false;
    }
    if (!reason.isEmpty())
        c.protectedReasons << reason;
    dedupe(&c.protectedReasons);
    // The caller gets true with eligible false: the recovery worked, but the artifact is still
    // there. Success alone therefore doesn't mean that bytes were released.
    c.eligible = false;
    c.artifactVersion = call.plannedVersion + 2;
    call.answer(c);
    return true;
}

// The delete of this plan left "deleting": revalidated without the reasons that state itself gives, then
// finished, or rolled back when the plan no longer holds.
bool finishInterruptedDelete(const ReclaimCall& call, const ArtifactRow& row)
{
    const qint64 markedVersion = call.plannedVersion + 1;
    ContentReclaimCheck c;
    // Filled from the row by hand, so that the rollbacks before the evaluation have a complete
    // answer to give.
    c.artifactId = call.artifactId;
    c.artifactVersion = markedVersion;
    c.artifactType = row.type;
    c.candidateBytes = row.physicalSize;
    if (row.type != call.plannedType)
        return restoreInterruptedDelete(call, c, QStringLiteral("artifact_type_changed_since_plan"));
    QString digestErr;
    // The location is compared before anything is removed. If the row now points elsewhere,
    // finishing would delete something the plan never covered.
    const QString digest = call.ledger.artifactLocatorDigest(call.artifactId, &digestErr);
    if (digest.isEmpty())
        return restoreInterruptedDelete(call, c, QStringLiteral("artifact_locator_unavailable_since_plan"));
    if (digest != call.plannedLocatorDigest)
        return restoreInterruptedDelete(call, c, QStringLiteral("artifact_locator_changed_since_plan"));
    // A fresh evaluation replaces the hand-filled check: a lease or reference taken since the
    // interruption still protects the artifact and leads to a rollback.
    c = call.ledger.evaluateReclaim(call.artifactId);
    for (const char* reason : kDeletingStateReasons)
        c.protectedReasons.removeAll(QLatin1String(reason));
    // Eligibility was worked out with the removed reasons still in the list, so it has to be
    // derived again from what is left.
    finish(&c);
    if (!c.eligible)
        return restoreInterruptedDelete(call, c, QString());
    QString actionErr;
    // If the earlier attempt had already removed the file, this succeeds without doing anything,
    // and only the row remains to be completed.
    if (!call.ledger.executeReclaimAction(c, &actionErr)) {
        int changed = 0;
        QString text;
        // The result of this update is not examined: the caller gets the error of the action
        // itself, whether or not the row could still be set to "failed".
        updateArtifactState(call.db,
                            QStringLiteral("UPDATE content_artifact SET state='failed', error_code=?, "
                                           "version=version+1, updated_at=? WHERE id=? AND state='deleting' "
                                           "AND version=?"),
                            {actionErr, contentLedgerNow(), call.artifactId, markedVersion}, &changed, &text);
        setErr(call.err, actionErr);
        return false;
    }
    int changed = 0;
    QString text;
    const qint64 now = contentLedgerNow();
    // Finishing demands exactly one changed row under the marked version. The version goes from
    // plannedVersion + 1 to + 2, for example from 8 to 9 for a plan at 7.
    if (!updateArtifactState(call.db,
                             QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, "
                                            "deleted_at=?, error_code=NULL, version=version+1, updated_at=? "
                                            "WHERE id=? AND state='deleting' AND version=?"),
                             {now, now, call.artifactId, markedVersion}, &changed, &text) ||
        changed != 1) {
        setErr(call.err, text.isEmpty() ? QStringLiteral("artifact_delete_recovery_state_conflict")
                                        : QStringLiteral("artifact_delete_recovery_commit_failed:") + text);
        return false;
    }
    c.artifactVersion = call.plannedVersion + 2;
    // The row now says 0 bytes, so the answer carries the size read before the update, which is
    // what the delete was counted at.
    c.candidateBytes = row.physicalSize;
    call.answer(c);
    return true;
}

// A delete of this plan that stopped between the mark and the final update: finished or rolled back. Nothing
// when the call carries no full plan or no such delete is left.
std::optional<bool> resumeInterruptedDelete(const ReclaimCall& call)
{
    // All three parts of the plan are needed to prove that a "deleting" row belongs to this plan.
    // With one missing, the call goes on to the ordinary evaluation, which reports such a row as
    // protected.
    if (call.plannedVersion <= 0 || call.plannedType.isEmpty() || call.plannedLocatorDigest.isEmpty())
        return std::nullopt;
    ArtifactRow row;
    if (!readArtifactRow(call.db, call.artifactId, &row))
        return std::nullopt;
    // The mark raises the version by exactly one, so a plan at 7 recognises its own delete at 8.
    // Any other version means that somebody else wrote the row. The tenant is compared only when
    // the caller names one.
    if (row.state != QLatin1String("deleting") || row.version != call.plannedVersion + 1 ||
        (call.tenantId > 0 && row.tenantId != call.tenantId))
        return std::nullopt;
    return finishInterruptedDelete(call, row);
}

// The evaluation, compared with the plan when one is given.
ContentReclaimCheck revalidateAgainstPlan(const ReclaimCall& call)
{
    ContentReclaimCheck c = call.ledger.evaluateReclaim(call.artifactId);
    // The parts of the plan are checked separately, and a version of 0 or an empty text skips its
    // part. eligible is cleared by hand each time because finish has already run inside
    // evaluateReclaim.
    if (call.plannedVersion > 0 && call.plannedVersion != c.artifactVersion) {
        c.eligible = false;
        c.protectedReasons << QStringLiteral("artifact_version_changed_since_plan");
    }
    if (!call.plannedType.isEmpty() && call.plannedType != c.artifactType) {
        c.eligible = false;
        c.protectedReasons << QStringLiteral("artifact_type_changed_since_plan");
    }
    if (!call.plannedLocatorDigest.isEmpty()) {
        QString digestErr;
        const QString digest = call.ledger.artifactLocatorDigest(call.artifactId, &digestErr);
        // An empty digest means that the location couldn't be determined. It counts against the
        // plan, since a match can't be shown.
        if (digest.isEmpty()) {
            c.eligible = false;
            c.protectedReasons << QStringLiteral("artifact_locator_unavailable_since_plan");
        } else if (digest != call.plannedLocatorDigest) {
            c.eligible = false;
            c.protectedReasons << QStringLiteral("artifact_locator_changed_since_plan");
        }
    }
    return c;
}

// Marks the row "deleting", guarded by the evaluated version: of two reclaims racing, only one gets here. The
// other records and answers the artifact as protected, and false.
bool markDeleting(const ReclaimCall& call, const ContentReclaimCheck& c)
{
    int changed = 0;
    QString text;
    // Two reclaims that both evaluated version 7 send the same update. The first makes it 8, so
    // the second finds no row at version 7 and changes nothing. A tenantId of 0 or less switches
    // the tenant test off.
    const bool ran = updateArtifactState(
        call.db,
        QStringLiteral("UPDATE content_artifact SET state='deleting', version=version+1, updated_at=? "
                       "WHERE id=? AND version=? AND state<>'deleted' AND (?<=0 OR tenant_id=?)"),
        {contentLedgerNow(), call.artifactId, c.artifactVersion, call.tenantId, call.tenantId}, &changed, &text);
    if (ran && changed >= 1)
        return true;
    // Evaluated again so that the recorded answer shows the row as it stands now, not the state
    // that made this call try.
    ContentReclaimCheck fresh = call.ledger.evaluateReclaim(call.artifactId);
    fresh.eligible = false;
    QString reason = QStringLiteral("artifact_changed_during_revalidation");
    if (call.tenantId > 0) {
        VyrnStatement q(call.db, QStringLiteral("SELECT tenant_id FROM content_artifact WHERE id=?"));
        q->addBindValue(call.artifactId);
        // Looks up the tenant to tell the two causes apart: a foreign tenant gets its own reason,
        // anything else stays a change during revalidation. A NULL tenant reads as 0 and so counts
        // as outside any requested one.
        if (q->exec() && q->next() && q->value(0).toLongLong() != call.tenantId)
            reason = QStringLiteral("artifact_outside_requested_tenant");
    }
    fresh.protectedReasons << reason;
    call.record(fresh, QStringLiteral("protected"), QString());
    call.answer(fresh);
    return false;
}

// Acts, outside any transaction of ours, then records the outcome.
bool actOnMarked(const ReclaimCall& call, const ContentReclaimCheck& c)
{
    // The check still holds the version from before the mark, while the row is one higher.
    const int markedVersion = c.artifactVersion + 1;
    QString actionErr;
    if (!call.ledger.executeReclaimAction(c, &actionErr)) {
        // Only the row this call marked: a writer that revived it, or a plan that finished it meanwhile, keeps
        // its state.
        int changed = 0;
        QString text;
        updateArtifactState(call.db,
                            QStringLiteral("UPDATE content_artifact SET state='failed', error_code=?, "
                                           "version=version+1, updated_at=? WHERE id=? AND state='deleting' "
                                           "AND version=?"),
                            {actionErr, contentLedgerNow(), call.artifactId, markedVersion}, &changed, &text);
        // The run's row keeps the evaluation that allowed the delete, together with the error that
        // stopped it.
        call.record(c, QStringLiteral("failed"), actionErr);
        setErr(call.err, actionErr);
        return false;
    }
    int changed = 0;
    QString text;
    const qint64 now = contentLedgerNow();
    // Guarded by "deleting" only: a row revived by an upsert meanwhile keeps its new state.
    if (!updateArtifactState(call.db,
                             QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, "
                                            "deleted_at=?, error_code=NULL, version=version+1, updated_at=? "
                                            "WHERE id=? AND state='deleting'"),
                             {now, now, call.artifactId}, &changed, &text)) {
        setErr(call.err, QStringLiteral("artifact_delete_commit_failed:") + text);
        return false;
    }
    // c still carries the size from before the delete, so the run's row shows how many bytes were
    // released although the artifact's row now says 0.
    call.record(c, QStringLiteral("released"), QString());
    call.answer(c);
    return true;
}

}  // namespace

// Takes one artifact from judgement to removal: resume an interrupted delete of the same plan,
// otherwise evaluate, mark, act and record. True means the call reached an answer, not that
// something was deleted: a protected artifact also gives true, with the reasons in *check. False
// means a step failed or was stopped, with the text in *err.
bool VyrnContentLedgerService::reclaimArtifact(qint64 artifactId, const QString& runId, ContentReclaimCheck* check,
                                               QString* err, qint64 tenantId, int plannedVersion,
                                               const QString& plannedType, const QString& plannedLocatorDigest)
{
    const ReclaimCall call{*this, db,       artifactId,     runId,       check,
                           err,   tenantId, plannedVersion, plannedType, plannedLocatorDigest};
    // Must come before the evaluation, which would report a row left in "deleting" as protected
    // and so never finish it.
    if (const std::optional<bool> resumed = resumeInterruptedDelete(call))
        return *resumed;
    const ContentReclaimCheck c = revalidateAgainstPlan(call);
    // Protected: nothing changes.
    if (!c.eligible) {
        call.record(c, QStringLiteral("protected"), QString());
        call.answer(c);
        return true;
    }
    // A stop here leaves the artifact as it was, since nothing has been written yet.
    if (!continueAfterStep("evaluated", artifactId)) {
        setErr(err, QStringLiteral("reclaim_stopped_for_testing"));
        return false;
    }
    // Losing the race is an ordinary answer: markDeleting has already recorded and answered the
    // artifact as protected, so the call returns true.
    if (!markDeleting(call, c))
        return true;
    // A stop here leaves the row in "deleting" with the content still in place, the state that
    // resumeInterruptedDelete picks up when the same plan is run again.
    if (!continueAfterStep("marked", artifactId)) {
        setErr(err, QStringLiteral("reclaim_stopped_for_testing"));
        return false;
    }
    return actOnMarked(call, c);
}
