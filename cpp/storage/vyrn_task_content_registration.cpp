#include "storage/vyrn_task_content_registration.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "gateway/vyrn_json_writer.h"
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_content_paths.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QSqlError>
#include <QStringList>
#include <QVariant>

#include <sys/stat.h>

#include <utility>

namespace
{

constexpr qint64 kSecondsPerDay = 86400;

void setError(QString* err, const QString& code)
{
    if (err)
        *err = code;
}

QString driverText(const QSqlQuery& q)
{
    return q.lastError().text();
}

// Writes a value that json_extract gives back as the same SQL value: integer, text or NULL.
void writeSqlValue(VyrnJsonWriter& w, const QVariant& v)
{
    if (v.isNull())
        w.null();
    else if (v.typeId() == QMetaType::QString)
        w.string(v.toString());
    else
        w.integer(v.toLongLong());
}

// The rows as the text a statement binds.
QString rowsText(VyrnJsonWriter& w)
{
    w.endArray();
    return QString::fromUtf8(w.take());
}

// Each statement takes its rows as one JSON array of arrays (json_each keeps the array's order), so that its text
// is the same for any number of files and it is prepared once per connection.
constexpr char kInsertObjects[] =
    "INSERT INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, hash_scheme, "
    "origin_kind, origin_key, lineage_key, state, created_at, updated_at) "
    "SELECT json_extract(j.value,'$[0]'), ?, ?, ?, json_extract(j.value,'$[1]'), json_extract(j.value,'$[2]'), "
    "json_extract(j.value,'$[3]'), 'task_file', json_extract(j.value,'$[4]'), NULL, 'active', "
    "json_extract(j.value,'$[5]'), json_extract(j.value,'$[5]') FROM json_each(?) AS j ORDER BY j.key";
// json_each has a column "id" too: every column of task_file is named with its table. The task is checked with a
// unary plus so that the files are found by their row ids from the list, not the list scanned for each file.
constexpr char kBindFiles[] =
    "UPDATE task_file SET content_object_id=json_extract(j.value,'$[1]'), incomplete_upload_days=?, "
    "pending_approval_file_days=?, completed_file_days=?, retention_snapshot_at=task_file.created_at, "
    "last_chunk_activity_at=COALESCE(task_file.last_chunk_activity_at, task_file.updated_at, task_file.created_at) "
    "FROM json_each(?) AS j WHERE task_file.id=json_extract(j.value,'$[0]') AND +task_file.task_pk=?";
constexpr char kInsertChunkArtifacts[] =
    "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, "
    "relative_path, external_path, volume_role, physical_size, sha256, manifest_state, state, sole_retry_source, "
    "created_at, updated_at, last_used_at, committed_at, verified_at) "
    "SELECT json_extract(j.value,'$[0]'), json_extract(j.value,'$[1]'), ?, ?, json_extract(j.value,'$[2]'), 'chunk', "
    "json_extract(j.value,'$[3]'), '', 'data', 0, NULL, 'building', 'staging', 0, ?, ?, ?, NULL, NULL "
    "FROM json_each(?) AS j WHERE 1 ORDER BY j.key "
    "ON CONFLICT(content_object_id, artifact_type, relative_path, external_path) DO UPDATE SET "
    "physical_size=excluded.physical_size, sha256=COALESCE(excluded.sha256, sha256), "
    "manifest_state=excluded.manifest_state, state=excluded.state, sole_retry_source=excluded.sole_retry_source, "
    "deleted_at=CASE WHEN excluded.state='deleted' THEN COALESCE(deleted_at, excluded.updated_at) END, "
    "error_code=CASE WHEN excluded.state='deleted' THEN error_code END, "
    "version=version+1, updated_at=excluded.updated_at, last_used_at=excluded.last_used_at, "
    "committed_at=COALESCE(committed_at, excluded.committed_at), "
    "verified_at=COALESCE(verified_at, excluded.verified_at)";
constexpr char kUpsertReferences[] =
    "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
    "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, expires_at, "
    "policy_snapshot_json) "
    "SELECT json_extract(j.value,'$[0]'), json_extract(j.value,'$[1]'), ?, ?, json_extract(j.value,'$[2]'), "
    "json_extract(j.value,'$[3]'), json_extract(j.value,'$[4]'), ?, json_extract(j.value,'$[5]'), "
    "json_extract(j.value,'$[6]'), ?, ?, json_extract(j.value,'$[7]'), json_extract(j.value,'$[8]') "
    "FROM json_each(?) AS j WHERE 1 ORDER BY j.key "
    "ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET "
    "owner_user_id=excluded.owner_user_id, task_pk=excluded.task_pk, file_pk=excluded.file_pk, "
    "active=excluded.active, updated_at=excluded.updated_at, expires_at=excluded.expires_at, "
    "policy_snapshot_json=excluded.policy_snapshot_json, "
    "revoked_at=CASE WHEN excluded.active=1 THEN NULL ELSE revoked_at END, "
    "revoke_reason=CASE WHEN excluded.active=1 THEN NULL ELSE revoke_reason END";

// isPathInsideRoot for many candidates under one root, the root's own forms worked out once. Candidates below
// `commonDir` (the task's directory) take their canonical form from that directory's, worked out once, and one
// lstat per further segment instead of a full resolution; a segment that is a symbolic link sends the candidate
// through the full resolution, so the answer is always isPathInsideRoot's.
class PathInsideRoot
{
  public:
    PathInsideRoot(const QString& root, const QString& commonDir)
        : base(absoluteCleanPath(root)),
          canonicalBase(base.isEmpty() ? QString() : QFileInfo(base).canonicalFilePath()),
          common(absoluteCleanPath(commonDir)),
          canonicalCommon(common.isEmpty() ? QString() : QFileInfo(common).canonicalFilePath())
    {
    }
    bool contains(const QString& candidate) const
    {
        const QString path = absoluteCleanPath(candidate);
        if (path.isEmpty() || base.isEmpty() || path == base || !isPathUnderRoot(path, base))
            return false;
        // Symbolic links may lead out of the root; only paths that exist have a canonical form to compare.
        const QString canonicalPath = canonicalForm(path);
        if (canonicalPath.isEmpty() || canonicalBase.isEmpty())
            return true;
        return canonicalPath != canonicalBase && isPathUnderRoot(canonicalPath, canonicalBase);
    }

  private:
    QString canonicalForm(const QString& path) const
    {
        if (common.isEmpty() || !isPathUnderRoot(path, common))
            return QFileInfo(path).canonicalFilePath();
        // A missing directory has no canonical form, and nothing below it has one.
        if (canonicalCommon.isEmpty())
            return QString();
        QString resolved = canonicalCommon;
        const QStringList segments = path.mid(common.size() + 1).split(QLatin1Char('/'));
        for (const QString& segment : segments) {
            resolved += QLatin1Char('/') + segment;
            struct stat st;
            if (::lstat(QFile::encodeName(resolved).constData(), &st) != 0)
                return QString();
            if (S_ISLNK(st.st_mode))
                return QFileInfo(path).canonicalFilePath();
        }
        return resolved;
    }

    QString base;
    QString canonicalBase;
    QString common;
    QString canonicalCommon;
};

struct TaskFileRow {
    qint64 filePk = 0;
    QString fileId;
    qint64 size = 0;
    QString clientSha;
    QVariant hashScheme;
    qint64 createdAt = 0;
    qint64 contentObjectId = 0;
};

QStringList newContentLedgerIds(const QString& prefix, qsizetype count)
{
    QStringList ids;
    ids.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        ids.append(newContentLedgerId(prefix));
    return ids;
}

QString takeContentLedgerId(const QStringList& ids, qsizetype* next, const QString& prefix)
{
    return *next < ids.size() ? ids.at((*next)++) : newContentLedgerId(prefix);
}

}  // namespace

TaskContentIds::TaskContentIds(qsizetype objects, qsizetype references)
    : TaskContentIds(newContentLedgerIds(QStringLiteral("CO"), objects),
                     newContentLedgerIds(QStringLiteral("CA"), objects),
                     newContentLedgerIds(QStringLiteral("CR"), references))
{
}

TaskContentIds::TaskContentIds(QStringList objects, QStringList artifacts, QStringList references)
    : objects_(std::move(objects)), artifacts_(std::move(artifacts)), references_(std::move(references))
{
}

QString TaskContentIds::object()
{
    return takeContentLedgerId(objects_, &nextObject_, QStringLiteral("CO"));
}

QString TaskContentIds::artifact()
{
    return takeContentLedgerId(artifacts_, &nextArtifact_, QStringLiteral("CA"));
}

QString TaskContentIds::reference()
{
    return takeContentLedgerId(references_, &nextReference_, QStringLiteral("CR"));
}

bool registerTaskFilesContent(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, QString* err,
                              TaskContentIds* ids)
{
    TaskContentIds madeHere;
    TaskContentIds& ledgerIds = ids ? *ids : madeHere;
    const QString& nodeId = config.nodeId;
    const QString& dataRoot = config.dataRoot;

    // The task's columns ride along with every file row.
    QString corpId, srcNode, taskId, approvalStatus, dstType;
    qint64 tenantId = 0;
    QVariant creatorUserId;
    int incompleteDays = 0, pendingDays = 0, completedDays = 0;
    QList<TaskFileRow> files;
    {
        VyrnStatement q(
            db, QStringLiteral(
                    "SELECT t.corp_id, t.tenant_id, t.src_node, t.task_id, t.creator_user_id, "
                    "COALESCE(t.approval_status,'approved'), t.incomplete_upload_days, t.pending_approval_file_days, "
                    "t.completed_file_days, COALESCE(t.dst_type,'user'), f.id, f.file_id, f.size, "
                    "COALESCE(f.sha256_client,''), f.hash_scheme, f.created_at, COALESCE(f.content_object_id,0) "
                    "FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.task_pk=? ORDER BY f.id"));
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec()) {
            setError(err, QStringLiteral("content_task_file_lookup_failed:") + driverText(q.query()));
            return false;
        }
        while (q->next()) {
            if (files.isEmpty()) {
                corpId = q->value(0).toString();
                tenantId = q->value(1).toLongLong();
                srcNode = q->value(2).toString();
                taskId = q->value(3).toString();
                creatorUserId = q->value(4);
                approvalStatus = q->value(5).toString();
                incompleteDays = q->value(6).toInt();
                pendingDays = q->value(7).toInt();
                completedDays = q->value(8).toInt();
                dstType = q->value(9).toString();
            }
            TaskFileRow f;
            f.filePk = q->value(10).toLongLong();
            f.fileId = q->value(11).toString();
            f.size = q->value(12).toLongLong();
            f.clientSha = q->value(13).toString();
            f.hashScheme = q->value(14);
            f.createdAt = q->value(15).toLongLong();
            f.contentObjectId = q->value(16).toLongLong();
            files.append(f);
        }
        if (q->lastError().isValid()) {
            setError(err, QStringLiteral("content_task_file_lookup_failed:") + driverText(q.query()));
            return false;
        }
    }
    if (files.isEmpty())
        return true;
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // The files without a content object: their objects, in file order, take the newest row ids.
    VyrnJsonWriter objects(qsizetype(files.size()) * 160);
    objects.beginArray();
    QList<qsizetype> newFiles;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const TaskFileRow& f = files.at(i);
        if (f.contentObjectId > 0)
            continue;
        newFiles.append(i);
        objects.beginArray().string(ledgerIds.object()).integer(f.size);
        if (f.clientSha.isEmpty())
            objects.null();
        else
            objects.string(f.clientSha);
        writeSqlValue(objects, f.hashScheme);
        objects.ascii(QByteArray::number(f.filePk)).integer(f.createdAt).endArray();
    }
    if (!newFiles.isEmpty()) {
        qint64 lastObject = 0;
        {
            VyrnStatement q(db, QString::fromLatin1(kInsertObjects));
            q->addBindValue(corpId);
            q->addBindValue(tenantId);
            q->addBindValue(nodeId);
            q->addBindValue(rowsText(objects));
            if (!q.isPrepared() || !q->exec() || q->numRowsAffected() != newFiles.size()) {
                setError(err, QStringLiteral("content_object_insert_failed:") + driverText(q.query()));
                return false;
            }
            lastObject = q->lastInsertId().toLongLong();
        }
        const PathInsideRoot insideDataRoot(
            dataRoot,
            dataRoot + QLatin1Char('/') +
                normalizeRelativePath(QStringLiteral("task/%1/%2/%3").arg(srcNode, tenantKey(tenantId), taskId)));
        VyrnJsonWriter binds(qsizetype(newFiles.size()) * 24);
        binds.beginArray();
        VyrnJsonWriter artifacts(qsizetype(newFiles.size()) * 160);
        artifacts.beginArray();
        for (qsizetype k = 0; k < newFiles.size(); ++k) {
            TaskFileRow& f = files[newFiles.at(k)];
            f.contentObjectId = lastObject - newFiles.size() + 1 + k;
            binds.beginArray().integer(f.filePk).integer(f.contentObjectId).endArray();
            // The same locator check as every artifact write.
            const QString relative = normalizeRelativePath(
                QStringLiteral("task/%1/%2/%3/%4/chunk").arg(srcNode, tenantKey(tenantId), taskId, f.fileId));
            if (relative.isEmpty()) {
                setError(err, QStringLiteral("content_artifact_locator_missing"));
                return false;
            }
            if (!insideDataRoot.contains(dataRoot + QLatin1Char('/') + relative)) {
                setError(err, QStringLiteral("content_artifact_path_outside_managed_root"));
                return false;
            }
            artifacts.beginArray()
                .string(ledgerIds.artifact())
                .integer(f.contentObjectId)
                .integer(f.filePk)
                .string(relative)
                .endArray();
        }
        {
            VyrnStatement q(db, QString::fromLatin1(kBindFiles));
            q->addBindValue(incompleteDays);
            q->addBindValue(pendingDays);
            q->addBindValue(completedDays);
            q->addBindValue(rowsText(binds));
            q->addBindValue(taskPk);
            if (!q.isPrepared() || !q->exec()) {
                setError(err, QStringLiteral("content_task_file_bind_failed:") + driverText(q.query()));
                return false;
            }
        }
        {
            VyrnStatement q(db, QString::fromLatin1(kInsertChunkArtifacts));
            q->addBindValue(corpId);
            q->addBindValue(tenantId);
            q->addBindValue(now);
            q->addBindValue(now);
            q->addBindValue(now);
            q->addBindValue(rowsText(artifacts));
            if (!q.isPrepared() || !q->exec()) {
                setError(err, QStringLiteral("content_artifact_upsert_failed:") + driverText(q.query()));
                return false;
            }
        }
    }

    // A peer node's addressee is another person than a local account of the same name: only recipients on this
    // node are looked up.
    struct Receiver {
        QString username;
        QString dstNode;
        QVariant ownerUserId;
    };
    QList<Receiver> receivers;
    {
        VyrnStatement q(
            db,
            QStringLiteral("SELECT r.username, r.dst_node, CASE WHEN r.dst_node=? THEN (SELECT u.id FROM app_user u "
                           "WHERE u.tenant_id=r.tenant_id AND u.username=r.username ORDER BY u.id LIMIT 1) END "
                           "FROM task_recipient r WHERE r.tenant_id=? AND r.task_id=? AND r.task_pk=? "
                           "AND COALESCE(NULLIF(r.dst_type,''),'user')='user' ORDER BY r.ordinal, r.id"));
        q->addBindValue(nodeId);
        q->addBindValue(tenantId);
        q->addBindValue(taskId);
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec()) {
            setError(err, QStringLiteral("content_recipient_lookup_failed:") + driverText(q.query()));
            return false;
        }
        while (q->next())
            receivers.append({q->value(0).toString(), q->value(1).toString(), q->value(2)});
    }

    // Per file its sender reference (for a task sent from here to people), then one per receiver in order.
    const bool approved = approvalStatus == QLatin1String("approved");
    const bool sender = srcNode == nodeId && dstType != QLatin1String("library");
    const QString senderSnapshot =
        compactJsonValueText(QJsonObject{{QStringLiteral("incompleteUploadDays"), incompleteDays},
                                         {QStringLiteral("pendingApprovalFileDays"), pendingDays},
                                         {QStringLiteral("completedFileDays"), completedDays}});
    const QString receiverSnapshot =
        compactJsonValueText(QJsonObject{{QStringLiteral("completedFileDays"), completedDays}});
    VyrnJsonWriter references(qsizetype(files.size()) * (1 + receivers.size()) * 200);
    references.beginArray();
    bool anyReference = false;
    for (const TaskFileRow& f : files) {
        if (sender) {
            const qint64 expiresAt = approved ? 0 : f.createdAt + qint64(pendingDays) * kSecondsPerDay;
            references.beginArray()
                .string(ledgerIds.reference())
                .integer(f.contentObjectId)
                .ascii("sender")
                .string(taskId + QLatin1Char(':') + f.fileId);
            writeSqlValue(references, creatorUserId);
            references.integer(f.filePk).integer(1);
            if (expiresAt > 0)
                references.integer(expiresAt);
            else
                references.null();
            references.string(senderSnapshot).endArray();
            anyReference = true;
        }
        const QString keyPrefix = taskId + QLatin1Char(':') + f.fileId + QLatin1Char(':');
        for (const Receiver& r : receivers) {
            references.beginArray()
                .string(ledgerIds.reference())
                .integer(f.contentObjectId)
                .ascii("receiver")
                .string(keyPrefix + r.username + QLatin1Char('@') + r.dstNode);
            writeSqlValue(references, r.ownerUserId);
            references.integer(f.filePk).integer(approved ? 1 : 0).null().string(receiverSnapshot).endArray();
            anyReference = true;
        }
    }
    if (!anyReference)
        return true;
    VyrnStatement q(db, QString::fromLatin1(kUpsertReferences));
    q->addBindValue(corpId);
    q->addBindValue(tenantId);
    q->addBindValue(taskPk);
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(rowsText(references));
    if (!q.isPrepared() || !q->exec()) {
        setError(err, QStringLiteral("content_reference_upsert_failed:") + driverText(q.query()));
        return false;
    }
    return true;
}
