// Content objects, artifacts and references: registration of task files and the upserts the other writers use.
#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"
#include "db/vyrn_statement_rows.h"
#include "storage/vyrn_content_paths.h"
#include "storage/vyrn_content_references.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QUuid>

namespace {

// Whole UTC seconds since the epoch. Expiry arithmetic here adds days as multiples of 86400 to
// such values, so a switch to milliseconds would have to cover every timestamp column at once.
qint64 nowSeconds()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Has to be read from the same query object that failed. Callers append the text to a stable error
// code ending in a colon, so the part before the colon stays fit for matching.
QString driverText(const QSqlQuery& q)
{
    return q.lastError().text();
}

// The NULL matters for hashes: the artifact writers store COALESCE(new, old), so an empty hash
// argument leaves a known hash in place instead of wiping it.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant() : QVariant(text);
}

// A null QString binds as NULL; the locator columns hold the empty string when unused.
QVariant textOrEmpty(const QString& text)
{
    // Both locator columns belong to the conflict target of the artifact upsert. SQLite treats
    // NULLs in a unique key as distinct from each other, so an unused locator bound as NULL would
    // never conflict and each upsert would add another row.
    return text.isEmpty() ? QVariant(QStringLiteral("")) : QVariant(text);
}

// States that stamp committed_at. A 'verified' artifact counts as committed too and gets
// verified_at besides; 'staging', the state a new chunk artifact starts in, stamps neither.
bool isCommittedState(const QString& state)
{
    return state == QLatin1String("durable") || state == QLatin1String("verified") ||
           state == QLatin1String("reclaimable");
}

constexpr qint64 kSecondsPerDay = 86400;

// An owner as the Qt driver binds it: a number as a number, a null value as NULL, anything else as its text.
void bindOwner(VyrnPointRead& q, int position, const QVariant& owner)
{
    // Must come before the type switch: a null variant can still carry a type, and the conversions
    // below could turn a missing owner into 0 or an empty text.
    if (owner.isNull()) {
        q.bindNull(position);
        return;
    }
    switch (owner.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
        q.bind(position, owner.toLongLong());
        return;
    // Types not listed above end here, including unsigned 64-bit numbers, which are therefore
    // bound as decimal text.
    default:
        q.bind(position, owner.toString());
    }
}

// The content object of a task file with the task's corp, tenant and row id; false with `failedPrefix` plus the
// driver text when the read fails, or `missingCode` when the file has no content object.
struct FileContentOwner {
    // The fields are filled together, after a row has been found. On a false return they still
    // hold these defaults, so a zero id is not a usable owner.
    qint64 contentObjectId = 0;
    QString corpId;
    qint64 tenantId = 0;
    qint64 taskPk = 0;
};

// The inner join and the NOT NULL test fold three cases into `missingCode`: no such file, a file
// whose task row is gone, and a file not yet bound to a content object. The codes come from the
// caller, so the same lookup reports which operation failed.
bool fileContentOwner(const QSqlDatabase& db, qint64 filePk, const char* failedPrefix, const char* missingCode,
                      FileContentOwner* out, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT f.content_object_id, t.corp_id, t.tenant_id, t.id FROM task_file f JOIN task t ON t.id=f.task_pk "
        "WHERE f.id=? AND f.content_object_id IS NOT NULL"));
    q->addBindValue(filePk);
    if (!q->exec()) {
        setErr(err, QLatin1String(failedPrefix) + driverText(q.query()));
        return false;
    }
    if (!q->next()) {
        setErr(err, QLatin1String(missingCode));
        return false;
    }
    out->contentObjectId = q->value(0).toLongLong();
    out->corpId = q->value(1).toString();
    out->tenantId = q->value(2).toLongLong();
    out->taskPk = q->value(3).toLongLong();
    return true;
}

}  // namespace

// Id128 gives 32 hex digits without braces or hyphens, so "CO" yields a 34 character id. Only the
// digits are upper-cased; the prefix stays as passed. In this code CO marks objects, CA artifacts
// and CR references.
QString newContentLedgerId(const QString& prefix)
{
    return prefix + QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

// Anything that is not an array goes through toObject(), which returns an empty object for
// numbers, strings, booleans and null. Such a value therefore comes out as {} and its content is
// lost; pass only arrays and objects.
QString compactJsonValueText(const QJsonValue& value)
{
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
}

// The external path wins when both are given, and a path of blanks counts as absent. With neither,
// the key is empty, so callers must not take two empty keys for the same file. Case folding makes
// paths that differ only in case equal, which suits comparison but not opening files on a
// case-sensitive file system.
QString artifactLocatorKey(const VyrnContentLedgerService& service, const QString& relativePath,
                           const QString& externalPath)
{
    QString key;
    if (!externalPath.trimmed().isEmpty())
        key = absoluteCleanPath(externalPath);
    else if (!relativePath.trimmed().isEmpty())
        key = absoluteCleanPath(service.dataRoot() + QLatin1Char('/') + normalizeRelativePath(relativePath));
    return key.toCaseFolded();
}

VyrnContentLedgerService::VyrnContentLedgerService(const VyrnConfig& config, const QSqlDatabase& connection)
    : nodeId_(config.nodeId), dataRoot_(config.dataRoot), archiveRoot_(config.archive.rootDir), db(connection)
{
}

// The two zeros mean "no override": expiry is derived from the approval state, and updated_at
// becomes the current time.
bool VyrnContentLedgerService::registerTaskFileContent(qint64 taskPk, qint64 filePk, QString* err)
{
    return registerTaskFileContent(taskPk, filePk, 0, 0, err);
}

// The first call for a file creates its content object, binds it to the file row and adds a chunk
// artifact. Later calls find the binding and only rewrite the references, so repeating the call is
// harmless to the object. Nothing here begins or rolls back a transaction: after a false return
// the earlier steps may already be written, so a caller that needs all or nothing must hold a
// transaction around the call.
bool VyrnContentLedgerService::registerTaskFileContent(qint64 taskPk, qint64 filePk, qint64 referenceExpiresAt,
                                                       qint64 referenceUpdatedAt, QString* err)
{
    QString corpId, srcNode, taskId, approvalStatus, dstType, fileId, clientSha, hashScheme;
    qint64 tenantId = 0, fileSize = 0, fileCreatedAt = 0, contentObjectId = 0;
    QVariant creatorUserId;
    int incompleteDays = 0, pendingDays = 0, completedDays = 0;
    {
        // Both ids must match, so a file paired with the wrong task is reported as not found. The
        // COALESCE defaults decide later branches: a NULL approval status counts as approved, a
        // NULL destination type as 'user', and a missing content object becomes 0, which selects
        // the creation branch below.
        VyrnStatement q(db, QStringLiteral(
            "SELECT t.corp_id, t.tenant_id, t.src_node, t.task_id, t.creator_user_id, "
            "COALESCE(t.approval_status,'approved'), t.incomplete_upload_days, t.pending_approval_file_days, "
            "t.completed_file_days, COALESCE(t.dst_type,'user'), f.file_id, f.size, COALESCE(f.sha256_client,''), "
            "f.hash_scheme, f.created_at, COALESCE(f.content_object_id,0) "
            "FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=? AND f.task_pk=?"));
        q->addBindValue(filePk);
        q->addBindValue(taskPk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("content_task_file_lookup_failed:") + driverText(q.query()));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("content_task_file_not_found"));
            return false;
        }
        corpId = q->value(0).toString();
        tenantId = q->value(1).toLongLong();
        srcNode = q->value(2).toString();
        taskId = q->value(3).toString();
        // Kept as a variant so that a NULL creator reaches owner_user_id as NULL; converting it to
        // a number here would turn it into user 0.
        creatorUserId = q->value(4);
        approvalStatus = q->value(5).toString();
        incompleteDays = q->value(6).toInt();
        pendingDays = q->value(7).toInt();
        completedDays = q->value(8).toInt();
        dstType = q->value(9).toString();
        fileId = q->value(10).toString();
        fileSize = q->value(11).toLongLong();
        clientSha = q->value(12).toString();
        hashScheme = q->value(13).toString();
        fileCreatedAt = q->value(14).toLongLong();
        contentObjectId = q->value(15).toLongLong();
    }

    // The order is fixed by the ids: the object must exist before the file row can point at it and
    // before the artifact can name it.
    if (contentObjectId <= 0) {
        {
            VyrnStatement q(db, QStringLiteral(
                "INSERT INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, "
                "hash_scheme, origin_kind, origin_key, lineage_key, state, created_at, updated_at) "
                "VALUES(?,?,?,?,?,?,?,'task_file',?,NULL,'active',?,?) RETURNING id"));
            // The bind order follows the column list, where origin_kind, lineage_key and state are
            // literals and take no value. origin_key is the file's row id as text, sha256 is the
            // hash the client declared or NULL, and both timestamps are the file's creation time
            // rather than now.
            q->addBindValue(newContentLedgerId(QStringLiteral("CO")));
            q->addBindValue(corpId);
            q->addBindValue(tenantId);
            q->addBindValue(nodeId_);
            q->addBindValue(fileSize);
            q->addBindValue(textOrNull(clientSha));
            q->addBindValue(hashScheme);
            q->addBindValue(QString::number(filePk));
            q->addBindValue(fileCreatedAt);
            q->addBindValue(fileCreatedAt);
            if (!q->exec()) {
                setErr(err, QStringLiteral("content_object_insert_failed:") + driverText(q.query()));
                return false;
            }
            contentObjectId = vyrnInsertReturningId(q.query());
        }
        {
            // Copies the task's retention days onto the file row and dates that snapshot with the
            // file's creation. Existing chunk activity is kept; otherwise the newest known time is
            // borrowed: with last_chunk_activity_at NULL, updated_at 500 and created_at 400, the
            // result is 500.
            VyrnStatement q(db, QStringLiteral(
                "UPDATE task_file SET content_object_id=?, incomplete_upload_days=?, pending_approval_file_days=?, "
                "completed_file_days=?, retention_snapshot_at=created_at, "
                "last_chunk_activity_at=COALESCE(last_chunk_activity_at, updated_at, created_at) "
                "WHERE id=? AND task_pk=?"));
            q->addBindValue(contentObjectId);
            q->addBindValue(incompleteDays);
            q->addBindValue(pendingDays);
            q->addBindValue(completedDays);
            q->addBindValue(filePk);
            q->addBindValue(taskPk);
            if (!q->exec()) {
                setErr(err, QStringLiteral("content_task_file_bind_failed:") + driverText(q.query()));
                return false;
            }
        }
        // The four-argument arg() replaces all markers in one pass. Chained single calls would
        // rescan the result, and a task or file id containing something like %3 would then be
        // substituted again.
        const QString chunkPath = QStringLiteral("task/%1/%2/%3/%4/chunk")
                                      .arg(srcNode, tenantKey(tenantId), taskId, fileId);
        QString relative;
        // No external path is offered as a fallback, so a chunk path that normalizes to nothing,
        // or that leaves the data root, ends the registration here.
        if (!checkedRelativeLocator(chunkPath, QString(), &relative, err))
            return false;
        // Calls the inner writer directly because corp, tenant and object id are already at hand;
        // upsertArtifact would read them again. The artifact starts with size 0, no hash and state
        // 'staging', so its committed and verified times stay NULL until a later write advances
        // it.
        if (!writeArtifact(contentObjectId, corpId, tenantId, filePk, QStringLiteral("chunk"), relative, QString(),
                           QStringLiteral("data"), 0, QString(), QStringLiteral("building"),
                           QStringLiteral("staging"), false, nullptr, err))
            return false;
    }

    TaskFileContent file;
    file.taskPk = taskPk;
    file.filePk = filePk;
    file.contentObjectId = contentObjectId;
    file.corpId = corpId;
    file.tenantId = tenantId;
    file.srcNode = srcNode;
    file.taskId = taskId;
    file.creatorUserId = creatorUserId;
    // Only the exact text "approved" counts. Any other status makes the sender reference expire
    // after the pending days and leaves receiver references inactive.
    file.approved = approvalStatus == QLatin1String("approved");
    file.incompleteDays = incompleteDays;
    file.pendingDays = pendingDays;
    file.completedDays = completedDays;
    file.dstType = dstType;
    file.fileId = fileId;
    file.fileCreatedAt = fileCreatedAt;
    if (!writeSenderReference(file, referenceExpiresAt, referenceUpdatedAt, err))
        return false;
    {
        // A peer node's addressee is another person than a local account of the same name: only recipients on this
        // node are looked up.
        VyrnStatement q(db, QStringLiteral(
            "SELECT r.username, r.dst_node, CASE WHEN r.dst_node=? THEN (SELECT u.id FROM app_user u "
            "WHERE u.tenant_id=r.tenant_id AND u.username=r.username ORDER BY u.id LIMIT 1) END "
            "FROM task_recipient r WHERE r.tenant_id=? AND r.task_id=? AND r.task_pk=? "
            "AND COALESCE(NULLIF(r.dst_type,''),'user')='user' ORDER BY r.ordinal, r.id"));
        // Bound first because its placeholder sits in the CASE of the select list, ahead of those
        // in WHERE. Recipients of another node, and local names without an app_user row, come back
        // with a NULL owner but still get a reference. Recipients whose type is neither empty nor
        // 'user' are left out.
        q->addBindValue(nodeId_);
        q->addBindValue(tenantId);
        q->addBindValue(taskId);
        q->addBindValue(taskPk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("content_recipient_lookup_failed:") + driverText(q.query()));
            return false;
        }
        while (q->next())
            file.receivers.append({q->value(0).toString(), q->value(1).toString(), q->value(2)});
    }
    // Reached with an empty receiver list as well, in which case nothing is written and the result
    // is true.
    return writeReceiverReferences(file, referenceExpiresAt, referenceUpdatedAt, err);
}

// Runs the batch writer with a list of one. The caller must have filled contentObjectId and the
// receivers already, since neither is looked up on this path.
bool VyrnContentLedgerService::registerTaskFileReferences(const TaskFileContent& file, qint64 referenceExpiresAt,
                                                          qint64 referenceUpdatedAt, QString* err)
{
    return registerTaskFilesReferences(db, nodeId_, {file}, referenceExpiresAt, referenceUpdatedAt, err);
}

bool registerTaskFilesReferences(QSqlDatabase db, const QString& nodeId,
                                 const QList<VyrnContentLedgerService::TaskFileContent>& files,
                                 qint64 referenceExpiresAt, qint64 referenceUpdatedAt, QString* err)
{
    // The same rows as writeSenderReference and then writeReceiverReferences, in that order, file after file, written
    // by one statement: one pass over the references' pages and indexes instead of one per reference.
    struct Row {
        // Points into the caller's list, which stays unchanged and alive for the whole call; the
        // rows must not outlive it.
        const VyrnContentLedgerService::TaskFileContent* file;
        QString type;
        QString key;
        QVariant owner;
        bool active;
        // Zero or less stands for no expiry and is written as NULL.
        qint64 expiresAt;
        QString snapshot;
    };
    // The snapshots as JSON text, written once for each distinct set of retention days (the files of one task
    // share theirs).
    struct Snapshots {
        // A cache with a single entry, keyed by the three day counts. Days of -1 could match these
        // initial values, so the lookup also tests for a null sender text before it trusts the
        // entry. Only the latest set is remembered: files with sets A, A, B, A build the texts
        // three times.
        int incompleteDays = -1, pendingDays = -1, completedDays = -1;
        QString sender, receiver;
    } snapshots;
    // Returns a reference to the shared entry, which the next call may overwrite. The rows
    // therefore hold their own QString instead of keeping this reference.
    auto snapshotsOf = [&snapshots](const VyrnContentLedgerService::TaskFileContent& file) -> const Snapshots& {
        if (snapshots.incompleteDays != file.incompleteDays || snapshots.pendingDays != file.pendingDays ||
            snapshots.completedDays != file.completedDays || snapshots.sender.isNull()) {
            snapshots.incompleteDays = file.incompleteDays;
            snapshots.pendingDays = file.pendingDays;
            snapshots.completedDays = file.completedDays;
            snapshots.sender =
                compactJsonValueText(QJsonObject{{QStringLiteral("incompleteUploadDays"), file.incompleteDays},
                                                 {QStringLiteral("pendingApprovalFileDays"), file.pendingDays},
                                                 {QStringLiteral("completedFileDays"), file.completedDays}});
            snapshots.receiver =
                compactJsonValueText(QJsonObject{{QStringLiteral("completedFileDays"), file.completedDays}});
        }
        return snapshots;
    };
    QList<Row> rows;
    for (const VyrnContentLedgerService::TaskFileContent& file : files) {
        const Snapshots& snapshot = snapshotsOf(file);
        // The sender side is recorded only on the node the task came from, and not for library
        // tasks. The receiver rows below do not depend on this test.
        if (file.srcNode == nodeId && file.dstType != QLatin1String("library")) {
            // An explicit expiry wins, even for approved files. Otherwise approved files get 0,
            // and pending ones run from the file's creation: created at 1000000 with 3 pending
            // days gives 1000000 + 259200 = 1259200. The cast widens before multiplying, as a
            // 32-bit product would overflow from 24856 days on.
            const qint64 expiresAt = referenceExpiresAt > 0 ? referenceExpiresAt
                                     : file.approved        ? 0
                                                     : file.fileCreatedAt + qint64(file.pendingDays) * kSecondsPerDay;
            rows.append({&file, QStringLiteral("sender"), file.taskId + QLatin1Char(':') + file.fileId,
                         file.creatorUserId, true, expiresAt, snapshot.sender});
        }
        // Builds task:file:user@node, for example T1:F1:ann@n2. The key is part of the conflict
        // target, so it must stay identical to the one in writeReceiverReferences; a difference
        // would add a second row for the same receiver.
        const QString keyPrefix = file.taskId + QLatin1Char(':') + file.fileId + QLatin1Char(':');
        for (const VyrnContentLedgerService::TaskFileReceiver& r : file.receivers)
            rows.append({&file, QStringLiteral("receiver"), keyPrefix + r.username + QLatin1Char('@') + r.dstNode,
                         r.ownerUserId, file.approved, referenceExpiresAt, snapshot.receiver});
    }

    // At most this many rows per statement: 14 values each stay far below the host parameter limit. The values
    // are bound straight to SQLite: a clone writes two references per file of every delivery.
    constexpr qsizetype kRowsPerStatement = 200;
    // Read once, so every row of the call carries the same creation time even when several
    // statements are needed.
    const qint64 now = nowSeconds();
    for (qsizetype first = 0, count = 0; first < rows.size(); first += count) {
        // A full statement has 200 × 14 = 2800 parameters. The count may be smaller than what
        // remains; the loop advances by exactly this number, so it must be at least 1 for the loop
        // to end.
        count = vyrnStatementRows(rows.size() - first, kRowsPerStatement);
        QByteArray sql("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                       "reference_type, reference_key, owner_user_id, task_pk, file_pk, active, created_at, "
                       "updated_at, expires_at, policy_snapshot_json) VALUES");
        // One group of 14 placeholders per row. A new column has to be added to the column list,
        // to both group texts and to the bind sequence below, or the values shift into the wrong
        // columns.
        for (qsizetype i = 0; i < count; ++i)
            sql += i == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
        // An existing row keeps its reference_id, corp, tenant and created_at, and the freshly
        // made id is dropped. Writing it as active clears an earlier revocation, while writing it
        // as inactive leaves the recorded time and reason alone. If two rows of a statement share
        // a key, the later one wins.
        sql += " ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET "
               "owner_user_id=excluded.owner_user_id, task_pk=excluded.task_pk, "
               "file_pk=excluded.file_pk, active=excluded.active, updated_at=excluded.updated_at, "
               "expires_at=excluded.expires_at, policy_snapshot_json=excluded.policy_snapshot_json, "
               "revoked_at=CASE WHEN excluded.active=1 THEN NULL ELSE content_reference.revoked_at END, "
               "revoke_reason=CASE WHEN excluded.active=1 THEN NULL ELSE content_reference.revoke_reason END";
        VyrnPointRead q(db, sql.constData());
        int position = 0;
        // Binding is skipped when the statement did not prepare; the check after the loop then
        // reports the error.
        for (qsizetype i = first; i < first + count && q.isPrepared(); ++i) {
            const Row& r = rows.at(i);
            q.bind(++position, newContentLedgerId(QStringLiteral("CR")));
            q.bind(++position, r.file->contentObjectId);
            q.bind(++position, r.file->corpId);
            q.bind(++position, r.file->tenantId);
            q.bind(++position, r.type);
            q.bind(++position, r.key);
            bindOwner(q, ++position, r.owner);
            q.bind(++position, r.file->taskPk);
            q.bind(++position, r.file->filePk);
            q.bind(++position, r.active ? 1 : 0);
            q.bind(++position, now);
            // The override affects updated_at only; created_at is the current time in either case.
            q.bind(++position, referenceUpdatedAt > 0 ? referenceUpdatedAt : now);
            if (r.expiresAt > 0)
                q.bind(++position, r.expiresAt);
            else
                q.bindNull(++position);
            q.bind(++position, r.snapshot);
        }
        // The order of the tests matters: next() is what executes the statement, so it may run
        // only after a successful prepare. An upsert without RETURNING yields no row, so next()
        // returns false both on success and on error, and failed() tells them apart. Statements of
        // earlier rounds stay written when a later one fails.
        if (!q.isPrepared() || q.next() || q.failed()) {
            setErr(err, QStringLiteral("content_reference_upsert_failed:") + q.lastError().text());
            return false;
        }
    }
    return true;
}

// Single-file counterpart of the sender branch in registerTaskFilesReferences; condition, key,
// expiry and snapshot must change in both places together. When no sender reference applies, it
// writes nothing and still returns true.
bool VyrnContentLedgerService::writeSenderReference(const TaskFileContent& file, qint64 referenceExpiresAt,
                                                    qint64 referenceUpdatedAt, QString* err)
{
    if (file.srcNode == nodeId_ && file.dstType != QLatin1String("library")) {
        const QJsonObject senderSnapshot{{QStringLiteral("incompleteUploadDays"), file.incompleteDays},
                                         {QStringLiteral("pendingApprovalFileDays"), file.pendingDays},
                                         {QStringLiteral("completedFileDays"), file.completedDays}};
        // With an override of 500 the result is 500 whatever the approval state. Without one, an
        // approved file yields 0, which writeReference stores as NULL.
        const qint64 expiresAt = referenceExpiresAt > 0 ? referenceExpiresAt
                                 : file.approved        ? 0
                                                 : file.fileCreatedAt + qint64(file.pendingDays) * kSecondsPerDay;
        if (!writeReference(file.contentObjectId, file.corpId, file.tenantId, QStringLiteral("sender"),
                            file.taskId + QLatin1Char(':') + file.fileId, file.creatorUserId, file.taskPk, file.filePk,
                            true, expiresAt, senderSnapshot, referenceUpdatedAt, err))
            return false;
    }
    return true;
}

// Receivers of an unapproved task are written as inactive; registering again after approval turns
// the same rows active. Unlike the sender, they get no expiry derived from the pending days, only
// the one passed in. The loop stops at the first failure and leaves the rows before it in place.
bool VyrnContentLedgerService::writeReceiverReferences(const TaskFileContent& file, qint64 referenceExpiresAt,
                                                       qint64 referenceUpdatedAt, QString* err)
{
    const QJsonObject receiverSnapshot{{QStringLiteral("completedFileDays"), file.completedDays}};
    const QString keyPrefix = file.taskId + QLatin1Char(':') + file.fileId + QLatin1Char(':');
    for (const TaskFileReceiver& r : file.receivers) {
        // Exactly as stored: the download windows find receivers by this key.
        const QString key = keyPrefix + r.username + QLatin1Char('@') + r.dstNode;
        if (!writeReference(file.contentObjectId, file.corpId, file.tenantId, QStringLiteral("receiver"), key,
                            r.ownerUserId, file.taskPk, file.filePk, file.approved, referenceExpiresAt,
                            receiverSnapshot, referenceUpdatedAt, err))
            return false;
    }
    return true;
}

// `normalized` is overwritten in every case, failures included. True with an empty result means
// that the artifact is located by its external path alone.
bool VyrnContentLedgerService::checkedRelativeLocator(const QString& relativePath, const QString& externalPath,
                                                      QString* normalized, QString* err) const
{
    *normalized = normalizeRelativePath(relativePath);
    // A relative path is checked against the data root even when an external path is given too, so
    // a bad one is rejected rather than ignored in favour of the other.
    if (!normalized->isEmpty()) {
        if (!isPathInsideRoot(dataRoot_ + QLatin1Char('/') + *normalized, dataRoot_)) {
            setErr(err, QStringLiteral("content_artifact_path_outside_managed_root"));
            return false;
        }
        return true;
    }
    if (externalPath.isEmpty()) {
        setErr(err, QStringLiteral("content_artifact_locator_missing"));
        return false;
    }
    return true;
}

// The locator is checked before the database is touched. The normalized form is what gets stored,
// because the path is part of the row's identity: two spellings of one path would otherwise become
// two artifacts.
bool VyrnContentLedgerService::upsertArtifact(qint64 filePk, const QString& artifactType, const QString& relativePath,
                                              const QString& externalPath, const QString& volumeRole,
                                              qint64 physicalSize, const QString& sha256,
                                              const QString& manifestState, const QString& state,
                                              bool soleRetrySource, qint64* artifactId, QString* err)
{
    QString relative;
    if (!checkedRelativeLocator(relativePath, externalPath, &relative, err))
        return false;
    FileContentOwner file;
    if (!fileContentOwner(db, filePk, "content_artifact_object_lookup_failed:", "content_artifact_object_missing", &file,
                          err))
        return false;
    return writeArtifact(file.contentObjectId, file.corpId, file.tenantId, filePk, artifactType, relative, externalPath,
                         volumeRole, physicalSize, sha256, manifestState, state, soleRetrySource, artifactId, err);
}

// Expects a relative path that has already passed checkedRelativeLocator. A row is identified by
// object, type and both locators; calling again with the same four updates that row and raises its
// version by one.
bool VyrnContentLedgerService::writeArtifact(qint64 contentObjectId, const QString& corpId, qint64 tenantId,
                                             qint64 filePk, const QString& artifactType, const QString& relativePath,
                                             const QString& externalPath, const QString& volumeRole,
                                             qint64 physicalSize, const QString& sha256,
                                             const QString& manifestState, const QString& state,
                                             bool soleRetrySource, qint64* artifactId, QString* err)
{
    // One reading serves all time columns, so created_at, updated_at and last_used_at of a new row
    // are equal.
    const qint64 now = nowSeconds();
    // RETURNING, because lastInsertId is stale when the conflict branch updated an existing row.
    VyrnStatement q(db, QStringLiteral(
        "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, "
        "relative_path, external_path, volume_role, physical_size, sha256, manifest_state, state, sole_retry_source, "
        "created_at, updated_at, last_used_at, committed_at, verified_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(content_object_id, artifact_type, relative_path, external_path) DO UPDATE SET "
        "physical_size=excluded.physical_size, sha256=COALESCE(excluded.sha256, content_artifact.sha256), "
        "manifest_state=excluded.manifest_state, state=excluded.state, "
        "sole_retry_source=excluded.sole_retry_source, "
        "deleted_at=CASE WHEN excluded.state='deleted' THEN "
        "COALESCE(content_artifact.deleted_at, excluded.updated_at) END, "
        "error_code=CASE WHEN excluded.state='deleted' THEN content_artifact.error_code END, "
        "version=content_artifact.version+1, updated_at=excluded.updated_at, last_used_at=excluded.last_used_at, "
        "committed_at=COALESCE(content_artifact.committed_at, excluded.committed_at), "
        "verified_at=COALESCE(content_artifact.verified_at, excluded.verified_at) "
        "RETURNING id"));
    // Used only when a row is inserted. On a conflict the old artifact_id stays, as do file_pk,
    // volume_role and created_at. Writing any state other than 'deleted' over a deleted row
    // revives it: deleted_at and error_code become NULL. Writing 'deleted' again keeps the first
    // deletion time.
    q->addBindValue(newContentLedgerId(QStringLiteral("CA")));
    q->addBindValue(contentObjectId);
    q->addBindValue(corpId);
    q->addBindValue(tenantId);
    q->addBindValue(filePk);
    q->addBindValue(artifactType);
    q->addBindValue(textOrEmpty(relativePath));
    q->addBindValue(textOrEmpty(externalPath));
    q->addBindValue(volumeRole);
    // A negative size is stored as 0.
    q->addBindValue(physicalSize < 0 ? qint64(0) : physicalSize);
    q->addBindValue(textOrNull(sha256));
    q->addBindValue(manifestState);
    q->addBindValue(state);
    q->addBindValue(soleRetrySource ? 1 : 0);
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(now);
    // The first stamp is kept by the COALESCE in the conflict branch. An artifact inserted as
    // 'staging' has neither time; 'durable' at 900 sets committed_at to 900; 'verified' at 1200
    // then sets verified_at to 1200 and leaves 900 as it is.
    q->addBindValue(isCommittedState(state) ? QVariant(now) : QVariant());
    q->addBindValue(state == QLatin1String("verified") ? QVariant(now) : QVariant());
    if (!q->exec()) {
        setErr(err, QStringLiteral("content_artifact_upsert_failed:") + driverText(q.query()));
        return false;
    }
    // Insert and update alike return the id, so a missing row is treated as a failed write.
    if (!q->next()) {
        setErr(err, QStringLiteral("content_artifact_upsert_failed:") + driverText(q.query()));
        return false;
    }
    if (artifactId)
        *artifactId = q->value(0).toLongLong();
    return true;
}

// Addresses the row by id and refuses deleted ones, so unlike the upsert it cannot revive an
// artifact. Locator, type and volume role stay untouched, an empty hash keeps the stored one, and
// committed and verified times are set only once.
bool VyrnContentLedgerService::updateArtifact(qint64 artifactId, qint64 physicalSize, const QString& sha256,
                                              const QString& manifestState, const QString& state,
                                              bool soleRetrySource, QString* err)
{
    const qint64 now = nowSeconds();
    VyrnStatement q(db, QStringLiteral(
        "UPDATE content_artifact SET physical_size=?, sha256=COALESCE(?, sha256), manifest_state=?, state=?, "
        "sole_retry_source=?, version=version+1, updated_at=?, last_used_at=?, "
        "committed_at=COALESCE(committed_at, ?), verified_at=COALESCE(verified_at, ?) "
        "WHERE id=? AND state<>'deleted'"));
    q->addBindValue(physicalSize < 0 ? qint64(0) : physicalSize);
    q->addBindValue(textOrNull(sha256));
    q->addBindValue(manifestState);
    q->addBindValue(state);
    q->addBindValue(soleRetrySource ? 1 : 0);
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(isCommittedState(state) ? QVariant(now) : QVariant());
    q->addBindValue(state == QLatin1String("verified") ? QVariant(now) : QVariant());
    q->addBindValue(artifactId);
    if (!q->exec()) {
        setErr(err, QStringLiteral("content_artifact_update_failed:") + driverText(q.query()));
        return false;
    }
    // An unknown id and a deleted artifact look the same here; both give
    // content_artifact_not_found.
    if (q->numRowsAffected() < 1) {
        setErr(err, QStringLiteral("content_artifact_not_found"));
        return false;
    }
    return true;
}

// The 0 passed on for updatedAt makes writeReference use the current time.
bool VyrnContentLedgerService::upsertReference(qint64 contentObjectId, const QString& corpId, qint64 tenantId,
                                               const QString& referenceType, const QString& referenceKey,
                                               const QVariant& ownerUserId, const QVariant& taskPk,
                                               const QVariant& filePk, bool active, qint64 expiresAt,
                                               const QJsonObject& policySnapshot, QString* err)
{
    return writeReference(contentObjectId, corpId, tenantId, referenceType, referenceKey, ownerUserId, taskPk, filePk,
                          active, expiresAt, policySnapshot, 0, err);
}

// One-row form of the statement in registerTaskFilesReferences. Both write the same table with the
// same conflict rules, so a change to one has to be made in the other, or the result would depend
// on which path registered the file.
bool VyrnContentLedgerService::writeReference(qint64 contentObjectId, const QString& corpId, qint64 tenantId,
                                              const QString& referenceType, const QString& referenceKey,
                                              const QVariant& ownerUserId, const QVariant& taskPk,
                                              const QVariant& filePk, bool active, qint64 expiresAt,
                                              const QJsonObject& policySnapshot, qint64 updatedAt, QString* err)
{
    const qint64 now = nowSeconds();
    VyrnStatement q(db, QStringLiteral(
        "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
        "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, expires_at, "
        "policy_snapshot_json) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET "
        "owner_user_id=excluded.owner_user_id, task_pk=excluded.task_pk, file_pk=excluded.file_pk, "
        "active=excluded.active, updated_at=excluded.updated_at, expires_at=excluded.expires_at, "
        "policy_snapshot_json=excluded.policy_snapshot_json, "
        "revoked_at=CASE WHEN excluded.active=1 THEN NULL ELSE content_reference.revoked_at END, "
        "revoke_reason=CASE WHEN excluded.active=1 THEN NULL ELSE content_reference.revoke_reason END"));
    q->addBindValue(newContentLedgerId(QStringLiteral("CR")));
    q->addBindValue(contentObjectId);
    q->addBindValue(corpId);
    q->addBindValue(tenantId);
    q->addBindValue(referenceType);
    q->addBindValue(referenceKey);
    // Replaces a null that still carries a type by a plain one, so owner, task and file are each
    // stored as NULL when absent.
    q->addBindValue(ownerUserId.isNull() ? QVariant() : ownerUserId);
    q->addBindValue(taskPk.isNull() ? QVariant() : taskPk);
    q->addBindValue(filePk.isNull() ? QVariant() : filePk);
    q->addBindValue(active ? 1 : 0);
    q->addBindValue(now);
    q->addBindValue(updatedAt > 0 ? updatedAt : now);
    q->addBindValue(expiresAt > 0 ? QVariant(expiresAt) : QVariant());
    q->addBindValue(compactJsonValueText(policySnapshot));
    if (!q->exec()) {
        setErr(err, QStringLiteral("content_reference_upsert_failed:") + driverText(q.query()));
        return false;
    }
    return true;
}

// Looks up the object, corp, tenant and task from the file, so the caller needs only the file's
// row id. The file must already be registered. The reference is written as active, so adding one
// that was revoked brings the same row back and clears its revocation.
bool VyrnContentLedgerService::addReferenceToFile(qint64 filePk, const QString& referenceType,
                                                  const QString& referenceKey, const QVariant& owner,
                                                  qint64 expiresAt, const QJsonObject& policySnapshot, QString* err)
{
    FileContentOwner file;
    if (!fileContentOwner(db, filePk, "content_file_reference_lookup_failed:", "content_file_reference_missing", &file,
                          err))
        return false;
    return upsertReference(file.contentObjectId, file.corpId, file.tenantId, referenceType, referenceKey, owner,
                           file.taskPk, filePk, true, expiresAt, policySnapshot, err);
}

// An owner id of 0 or less means no owner and is stored as NULL.
bool VyrnContentLedgerService::addFileReference(qint64 filePk, const QString& referenceType,
                                                const QString& referenceKey, qint64 ownerUserId, qint64 expiresAt,
                                                const QJsonObject& policySnapshot, QString* err)
{
    return addReferenceToFile(filePk, referenceType, referenceKey, ownerUserId > 0 ? QVariant(ownerUserId) : QVariant(),
                              expiresAt, policySnapshot, err);
}

bool VyrnContentLedgerService::addUnownedFileReference(qint64 filePk, const QString& referenceType,
                                                       const QString& referenceKey, qint64 expiresAt,
                                                       const QJsonObject& policySnapshot, QString* err)
{
    return addReferenceToFile(filePk, referenceType, referenceKey, QVariant(), expiresAt, policySnapshot, err);
}

// Changes only the active flag, the update time and the revocation fields; expiry, owner and
// snapshot stay. The number of affected rows is not examined, so true means that the statement
// ran, not that a reference with this key exists.
bool VyrnContentLedgerService::setReferenceActive(qint64 contentObjectId, const QString& referenceType,
                                                  const QString& referenceKey, bool active,
                                                  const QString& revokeReason, QString* err)
{
    const qint64 now = nowSeconds();
    VyrnStatement q(db, QStringLiteral(
        "UPDATE content_reference SET active=?, updated_at=?, revoked_at=?, revoke_reason=? "
        "WHERE content_object_id=? AND reference_type=? AND reference_key=?"));
    q->addBindValue(active ? 1 : 0);
    q->addBindValue(now);
    // Activating clears time and reason together. Deactivating a reference that is already
    // inactive replaces both with the new ones, whereas the upserts keep the earlier values.
    q->addBindValue(active ? QVariant() : QVariant(now));
    q->addBindValue(active ? QVariant() : QVariant(revokeReason));
    q->addBindValue(contentObjectId);
    q->addBindValue(referenceType);
    q->addBindValue(referenceKey);
    if (!q->exec()) {
        setErr(err, QStringLiteral("content_reference_update_failed:") + driverText(q.query()));
        return false;
    }
    return true;
}

// Returns an empty string on failure, with the cause in `err`. NULL columns are read as empty
// text, so both give the same digest. The five values go to artifactLocatorDigestOf in select
// order, so the select list and the argument list must be changed together.
QString VyrnContentLedgerService::artifactLocatorDigest(qint64 artifactId, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
        "SELECT COALESCE(artifact_type,''), COALESCE(relative_path,''), COALESCE(external_path,''), "
        "COALESCE(volume_role,''), COALESCE(physical_accounting,'') FROM content_artifact WHERE id=?"));
    q->addBindValue(artifactId);
    if (!q->exec()) {
        setErr(err, QStringLiteral("artifact_locator_query_failed:") + driverText(q.query()));
        return QString();
    }
    if (!q->next()) {
        setErr(err, QStringLiteral("artifact_missing"));
        return QString();
    }
    return artifactLocatorDigestOf(q->value(0).toString(), q->value(1).toString(), q->value(2).toString(),
                                   q->value(3).toString(), q->value(4).toString());
}
