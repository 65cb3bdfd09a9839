/*
 * Gives the files of one task their rows in the content ledger: for each file without one a
 * content object, a chunk artifact and the link from task_file to the object, then references for
 * the sender and the receivers. registerTaskFilesContent starts from task_file rows that exist,
 * while NewTaskFilesContent is split in two steps around the caller's insert of those rows. Both
 * fill the same TaskColumns and TaskFileRow values and hand them to the same helpers. Objects have
 * to come first, because insertObjects stores in each TaskFileRow the row id that the file link,
 * the artifact and the references then bind. A step that fails stops the rest but leaves earlier
 * rows in the caller's transaction.
 */
#include "storage/vyrn_task_content_registration.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_row_statements.h"
#include "db/vyrn_sql_forms.h"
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

#include <sqlite3.h>
#include <sys/stat.h>

#include <iterator>
#include <optional>
#include <utility>

namespace
{

constexpr qint64 kSecondsPerDay = 86400;

QString driverText(const QSqlQuery& q)
{
    return q.lastError().text();
}

// Binds a value as the same SQL value: integer, text or NULL.
void bindSqlValue(VyrnPointRead& q, int position, const QVariant& v)
{
    // The null test comes first so that an absent value is not turned into 0 by toLongLong. In Qt
    // 6 a variant holding an empty QString is not null, so it is bound as text.
    if (v.isNull())
        q.bindNull(position);
    else if (v.typeId() == QMetaType::QString)
        q.bind(position, v.toString());
    else
        q.bind(position, v.toLongLong());
}

constexpr char kInsertObjects[] =
    "INSERT INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, hash_scheme, "
    "origin_kind, origin_key, lineage_key, state, created_at, updated_at) VALUES";
// Ten placeholders, filled by position in insertObjects. The eighth, origin_key, takes the file's
// row id, and the last two both take the file's creation time.
constexpr char kObjectRow[] = "(?,?,?,?,?,?,?,'task_file',?,NULL,'active',?,?)";
// Every column of task_file is named with its table. The files are found by their row ids from the list, each row
// naming its task too.
constexpr char kBindFiles[] =
    "UPDATE task_file SET content_object_id=v.column2, incomplete_upload_days=?1, pending_approval_file_days=?2, "
    "completed_file_days=?3, retention_snapshot_at=task_file.created_at, "
    "last_chunk_activity_at=COALESCE(task_file.last_chunk_activity_at, task_file.updated_at, task_file.created_at) "
    "FROM (VALUES";
// Typed, since a VALUES list outside an INSERT gives its placeholders no type of their own on PostgreSQL.
constexpr char kBindFileRow[] = "(CAST(? AS BIGINT),CAST(? AS BIGINT),CAST(? AS BIGINT))";
// The unary plus keeps SQLite from using an index on task_pk for this term, so the row id drives
// the lookup and the task is only a check on the row found.
constexpr char kBindFilesTail[] = ") AS v WHERE task_file.id=v.column1 AND +task_file.task_pk=v.column3";
constexpr char kInsertChunkArtifacts[] =
    "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, "
    "relative_path, external_path, volume_role, physical_size, sha256, manifest_state, state, sole_retry_source, "
    "created_at, updated_at, last_used_at, committed_at, verified_at) VALUES";
// Nine placeholders: five ids, the locator, and one time for created_at, updated_at and
// last_used_at. A new chunk artifact has no size, hash, commit or verification yet.
constexpr char kChunkArtifactRow[] = "(?,?,?,?,?,'chunk',?,'','data',0,NULL,'building','staging',0,?,?,?,NULL,NULL)";
// On a conflict the existing row keeps its artifact_id and created_at, and its version goes up by
// one. A CASE without ELSE yields NULL, so a row that comes back as 'staging' loses its deleted_at
// and error_code, while a known sha256, committed_at or verified_at is kept.
constexpr char kChunkArtifactsTail[] =
    " ON CONFLICT(content_object_id, artifact_type, relative_path, external_path) DO UPDATE SET "
    "physical_size=excluded.physical_size, sha256=COALESCE(excluded.sha256, content_artifact.sha256), "
    "manifest_state=excluded.manifest_state, state=excluded.state, sole_retry_source=excluded.sole_retry_source, "
    "deleted_at=CASE WHEN excluded.state='deleted' THEN "
    "COALESCE(content_artifact.deleted_at, excluded.updated_at) END, "
    "error_code=CASE WHEN excluded.state='deleted' THEN content_artifact.error_code END, "
    "version=content_artifact.version+1, updated_at=excluded.updated_at, last_used_at=excluded.last_used_at, "
    "committed_at=COALESCE(content_artifact.committed_at, excluded.committed_at), "
    "verified_at=COALESCE(content_artifact.verified_at, excluded.verified_at)";
constexpr char kUpsertReferences[] =
    "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
    "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, expires_at, "
    "policy_snapshot_json) VALUES";
// Fourteen placeholders, bound in the order of the column list by the lambda in writeReferences; a
// column added to one has to be added to the other.
constexpr char kReferenceRow[] = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
// Registering again meets the same object, type and key and refreshes that row, which keeps its
// reference_id and created_at. Revocation marks are cleared only if the new row is active; an
// inactive one leaves them as they were.
constexpr char kReferencesTail[] =
    " ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET "
    "owner_user_id=excluded.owner_user_id, task_pk=excluded.task_pk, file_pk=excluded.file_pk, "
    "active=excluded.active, updated_at=excluded.updated_at, expires_at=excluded.expires_at, "
    "policy_snapshot_json=excluded.policy_snapshot_json, "
    "revoked_at=CASE WHEN excluded.active=1 THEN NULL ELSE content_reference.revoked_at END, "
    "revoke_reason=CASE WHEN excluded.active=1 THEN NULL ELSE content_reference.revoke_reason END";

// isPathInsideRoot for many candidates under one root, the root's own forms worked out once. Candidates below
// `commonDir` (the task's directory) take their canonical form from that directory's, worked out once, and one
// lstat per further segment instead of a full resolution; a segment that is a symbolic link sends the candidate
// through the full resolution, so the answer is always isPathInsideRoot's.
class PathInsideRoot
{
  public:
    // Members are initialised in the order they are declared, so base and common have to stay
    // declared before the canonical forms computed from them.
    PathInsideRoot(const QString& root, const QString& commonDir)
        : base(absoluteCleanPath(root)),
          canonicalBase(base.isEmpty() ? QString() : QFileInfo(base).canonicalFilePath()),
          common(absoluteCleanPath(commonDir)),
          canonicalCommon(common.isEmpty() ? QString() : QFileInfo(common).canonicalFilePath())
    {
    }
    // Answers in two stages: first by the text of the path, then by its canonical form where one
    // exists. The root itself does not count as inside in either stage.
    bool contains(const QString& candidate) const
    {
        const QString path = absoluteCleanPath(candidate);
        if (path.isEmpty() || base.isEmpty() || path == base || !isPathUnderRoot(path, base))
            return false;
        // Symbolic links may lead out of the root; only paths that exist have a canonical form to compare.
        const QString canonicalPath = canonicalForm(path);
        // With no canonical form to compare, as for a chunk directory not created yet, the textual
        // answer from above stands.
        if (canonicalPath.isEmpty() || canonicalBase.isEmpty())
            return true;
        return canonicalPath != canonicalBase && isPathUnderRoot(canonicalPath, canonicalBase);
    }

  private:
    // Walks from the canonical task directory down the remaining segments. With common
    // "/d/task/n/k/T1" and path "/d/task/n/k/T1/F1/chunk" it looks up "F1" and then "F1/chunk"
    // below canonicalCommon, two lstat calls in all.
    QString canonicalForm(const QString& path) const
    {
        // A path outside the common directory cannot borrow its canonical form and is resolved in
        // full.
        if (common.isEmpty() || !isPathUnderRoot(path, common))
            return QFileInfo(path).canonicalFilePath();
        // A missing directory has no canonical form, and nothing below it has one.
        if (canonicalCommon.isEmpty())
            return QString();
        QString resolved = canonicalCommon;
        // The extra 1 skips the slash after the common directory; without it the first segment
        // would be empty.
        const QStringList segments = path.mid(common.size() + 1).split(QLatin1Char('/'));
        for (const QString& segment : segments) {
            resolved += QLatin1Char('/') + segment;
            struct stat st;
            // lstat looks at the segment itself; stat would follow a symbolic link and the test
            // below would never see one. A segment that cannot be looked up leaves the path
            // without a canonical form.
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

QStringList newContentLedgerIds(const QString& prefix, qsizetype count)
{
    QStringList ids;
    ids.reserve(count);
    for (qsizetype i = 0; i < count; ++i)
        ids.append(newContentLedgerId(prefix));
    return ids;
}

// Has to stay the leading part of what chunkLocator builds: PathInsideRoot takes its shortcut only
// for candidates below this directory and resolves others in full.
QString taskDirLocator(const QString& srcNode, qint64 tenantId, const QString& taskId)
{
    return normalizeRelativePath(QStringLiteral("task/%1/%2/%3").arg(srcNode, tenantKey(tenantId), taskId));
}

// Also the key by which chunkLocators finds a path in the set from insideChunkLocators, so both
// have to build it here for the strings to match. Callers handle an empty result themselves.
QString chunkLocator(const QString& srcNode, qint64 tenantId, const QString& taskId, const QString& fileId)
{
    return normalizeRelativePath(
        QStringLiteral("task/%1/%2/%3/%4/chunk").arg(srcNode, tenantKey(tenantId), taskId, fileId));
}

// The position moves only while the list lasts. With two ids in the list, the first two calls
// return them and the third makes a new one.
QString takeContentLedgerId(const QStringList& ids, qsizetype* next, const QString& prefix)
{
    return *next < ids.size() ? ids.at((*next)++) : newContentLedgerId(prefix);
}

// The task's columns that ride along with every file's ledger rows.
struct TaskColumns {
    // Read once per registration and bound into the rows of every file, so the files of one call
    // share the same corp, tenant and retention days.
    QString corpId, srcNode, taskId, approvalStatus, dstType;
    qint64 tenantId = 0;
    QVariant creatorUserId;
    int incompleteDays = 0, pendingDays = 0, completedDays = 0;
};

// The task's columns from the first ten of a row read with them, in this order.
TaskColumns taskColumns(const VyrnPointRead& q)
{
    TaskColumns t;
    t.corpId = q.text(0);
    t.tenantId = q.int64(1);
    t.srcNode = q.text(2);
    t.taskId = q.text(3);
    // NULL is kept as a null variant so that the sender reference gets a NULL owner and not user
    // 0.
    t.creatorUserId = q.isNull(4) ? QVariant() : QVariant(q.int64(4));  // an integer column
    t.approvalStatus = q.text(5);
    t.incompleteDays = int(q.int64(6));
    t.pendingDays = int(q.int64(7));
    t.completedDays = int(q.int64(8));
    t.dstType = q.text(9);
    return t;
}

// One file as the ledger writes need it, filled either from its task_file row or from the caller's
// NewTaskFilesContent::File.
struct TaskFileRow {
    qint64 filePk = 0;
    QString fileId;
    qint64 size = 0;
    QString clientSha;
    // A variant, so that a NULL scheme read from task_file is written as NULL to the content
    // object.
    QVariant hashScheme;
    qint64 createdAt = 0;
    // 0 means no object yet. insertObjects replaces it with the new object's row id, and the later
    // writes bind it as it stands.
    qint64 contentObjectId = 0;
};

// The content objects of the files at `fresh` (positions in *files), in that order, each naming its file's row id;
// each of those files takes its object's row id.
bool insertObjects(const QSqlDatabase& db, const QString& nodeId, const TaskColumns& task, QList<TaskFileRow>* files,
                   const QList<qsizetype>& fresh, TaskContentIds& ids, QString* err)
{
    // The ids are drawn before the write and kept, because on PostgreSQL the loop at the end looks
    // the rows up by them.
    QStringList objectIds;
    objectIds.reserve(fresh.size());
    for (qsizetype k = 0; k < fresh.size(); ++k)
        objectIds.append(ids.object());
    QSqlError failure;
    const bool postgresql = vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql;
    static const VyrnRowStatements objects(kInsertObjects, kObjectRow);
    const bool inserted = objects.write(
        db, fresh.size(), true,
        [&](VyrnPointRead& q, int p, qsizetype k) {
            // p arrives as the last position already bound. Each bind steps it forward first, and
            // the returned value tells the writer where the next row starts.
            const TaskFileRow& f = files->at(fresh.at(k));
            q.bind(++p, objectIds.at(k));
            q.bind(++p, task.corpId);
            q.bind(++p, task.tenantId);
            q.bind(++p, nodeId);
            q.bind(++p, f.size);
            // A file without a client hash gets NULL in sha256, not an empty string.
            if (f.clientSha.isEmpty())
                q.bindNull(++p);
            else
                q.bind(++p, f.clientSha);
            bindSqlValue(q, ++p, f.hashScheme);
            q.bind(++p, f.filePk);
            q.bind(++p, f.createdAt);
            q.bind(++p, f.createdAt);
            return p;
        },
        [&](qsizetype first, qsizetype rows) {
            if (postgresql)
                return;
            // The rows of one statement take consecutive ids, in order, ending with the last one inserted.
            const qint64 last = qint64(sqlite3_last_insert_rowid(vyrnSqliteHandle(db)));
            // Counts back from the last id. If a statement wrote 3 rows from first = 2 and last is
            // 12, then k = 2, 3, 4 get 10, 11, 12. This has to run before anything else inserts on
            // the connection, since that would move the last row id.
            for (qsizetype k = first; k < first + rows; ++k)
                (*files)[fresh.at(k)].contentObjectId = last - (first + rows - 1 - k);
        },
        &failure);
    if (!inserted) {
        setErr(err, QStringLiteral("content_object_insert_failed:") + sqliteErrorText(failure));
        return false;
    }
    // PostgreSQL hands out identities to concurrent writers in any order: each object's id by its unique key.
    for (qsizetype k = 0; postgresql && k < fresh.size(); ++k) {
        VyrnPointRead q(db, "SELECT id FROM content_object WHERE object_id=?");
        q.bind(1, objectIds.at(k));
        // Preparing, reading and finding no row all end the registration here, because a file left
        // with id 0 would have its later rows tied to no object.
        if (!q.isPrepared() || !q.next()) {
            setErr(err, QStringLiteral("content_object_insert_failed:") +
                            (q.failed() ? sqliteErrorText(q.lastError()) : QStringLiteral("inserted row not found")));
            return false;
        }
        (*files)[fresh.at(k)].contentObjectId = q.int64(0);
    }
    return true;
}

// The chunk locators of the files at `fresh`, each checked to lie inside the data root, as every artifact write
// checks it; a locator in *checked was found inside before and is not looked at again.
bool chunkLocators(const VyrnConfig& config, const TaskColumns& task, const QList<TaskFileRow>& files,
                   const QList<qsizetype>& fresh, const QSet<QString>* checked, QStringList* relatives, QString* err)
{
    const QString& dataRoot = config.dataRoot;
    // The task directory's canonical form is only worked out when a locator was not checked ahead.
    std::optional<PathInsideRoot> insideDataRoot;
    relatives->reserve(fresh.size());
    for (const qsizetype i : fresh) {
        // relatives gets one entry per entry of fresh, in the same order; writeChunkArtifacts
        // pairs the two by position.
        const QString relative = chunkLocator(task.srcNode, task.tenantId, task.taskId, files.at(i).fileId);
        if (relative.isEmpty()) {
            setErr(err, QStringLiteral("content_artifact_locator_missing"));
            return false;
        }
        // Without a set every locator is checked here. With one, only those missing from it reach
        // the file system.
        if (!checked || !checked->contains(relative)) {
            if (!insideDataRoot)
                insideDataRoot.emplace(dataRoot, dataRoot + QLatin1Char('/') +
                                                     taskDirLocator(task.srcNode, task.tenantId, task.taskId));
            if (!insideDataRoot->contains(dataRoot + QLatin1Char('/') + relative)) {
                setErr(err, QStringLiteral("content_artifact_path_outside_managed_root"));
                return false;
            }
        }
        relatives->append(relative);
    }
    return true;
}

// The chunk artifacts of the files at `fresh`, with the locators chunkLocators gave them.
bool writeChunkArtifacts(const QSqlDatabase& db, const TaskColumns& task, const QList<TaskFileRow>& files,
                         const QList<qsizetype>& fresh, const QStringList& relatives, TaskContentIds& ids, qint64 now,
                         QString* err)
{
    QSqlError failure;
    static const VyrnRowStatements artifacts(kInsertChunkArtifacts, kChunkArtifactRow, kChunkArtifactsTail);
    if (!artifacts.write(
            db, fresh.size(), false,
            [&](VyrnPointRead& q, int p, qsizetype k) {
                const TaskFileRow& f = files.at(fresh.at(k));
                // Artifact ids are taken as the rows are bound, unlike object ids, since nothing
                // looks these rows up afterwards.
                q.bind(++p, ids.artifact());
                q.bind(++p, f.contentObjectId);
                q.bind(++p, task.corpId);
                q.bind(++p, task.tenantId);
                q.bind(++p, f.filePk);
                q.bind(++p, relatives.at(k));
                // created_at, updated_at and last_used_at take the time of registration, whereas
                // the content object carries the file's own creation time.
                q.bind(++p, now);
                q.bind(++p, now);
                q.bind(++p, now);
                return p;
            },
            [](qsizetype, qsizetype) {}, &failure)) {
        setErr(err, QStringLiteral("content_artifact_upsert_failed:") + sqliteErrorText(failure));
        return false;
    }
    return true;
}

// Per file its sender reference (for a task sent from here to people), then one per receiver in order.
bool writeReferences(const QSqlDatabase& db, const QString& nodeId, qint64 taskPk, const TaskColumns& task,
                     const QList<TaskFileRow>& files, TaskContentIds& ids, qint64 now, QString* err)
{
    // A peer node's addressee is another person than a local account of the same name: only recipients on this
    // node are looked up.
    struct Receiver {
        QString username;
        QString dstNode;
        // NULL for a receiver on another node, and also for one on this node with no matching
        // account; the reference is written in both cases.
        QVariant ownerUserId;
    };
    QList<Receiver> receivers;
    {
        // An empty or NULL dst_type counts as 'user', and recipients of another type get no
        // reference. Ordering by ordinal and then id fixes the order in which reference rows are
        // written.
        VyrnStatement q(
            db,
            QStringLiteral("SELECT r.username, r.dst_node, CASE WHEN r.dst_node=? THEN (SELECT u.id FROM app_user u "
                           "WHERE u.tenant_id=r.tenant_id AND u.username=r.username ORDER BY u.id LIMIT 1) END "
                           "FROM task_recipient r WHERE r.tenant_id=? AND r.task_id=? AND r.task_pk=? "
                           "AND COALESCE(NULLIF(r.dst_type,''),'user')='user' ORDER BY r.ordinal, r.id"));
        // The node id is bound first because its placeholder stands in the select list, ahead of
        // those in the WHERE clause.
        q->addBindValue(nodeId);
        q->addBindValue(task.tenantId);
        q->addBindValue(task.taskId);
        q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("content_recipient_lookup_failed:") + driverText(q.query()));
            return false;
        }
        while (q->next())
            receivers.append({q->value(0).toString(), q->value(1).toString(), q->value(2)});
    }

    const bool approved = task.approvalStatus == QLatin1String("approved");
    // A task that came from another node, or one addressed to a library, gets no sender reference
    // here. Its receivers, if it has any, are still written.
    const bool sender = task.srcNode == nodeId && task.dstType != QLatin1String("library");
    // The snapshots record the retention days as they are now. The sender's holds all three
    // counts, the receiver's only the one for completed files.
    const QString senderSnapshot =
        compactJsonValueText(QJsonObject{{QStringLiteral("incompleteUploadDays"), task.incompleteDays},
                                         {QStringLiteral("pendingApprovalFileDays"), task.pendingDays},
                                         {QStringLiteral("completedFileDays"), task.completedDays}});
    const QString receiverSnapshot =
        compactJsonValueText(QJsonObject{{QStringLiteral("completedFileDays"), task.completedDays}});
    // Rows are collected over all files first, so that one writer call can take them together.
    // sender selects both the reference type and the snapshot when the row is bound.
    struct ReferenceRow {
        QString id;
        qint64 objectId = 0;
        bool sender = false;
        QString key;
        QVariant ownerUserId;
        qint64 filePk = 0;
        int active = 0;
        qint64 expiresAt = 0;  // 0: none
    };
    QList<ReferenceRow> references;
    references.reserve(files.size() * ((sender ? 1 : 0) + receivers.size()));
    for (const TaskFileRow& f : files) {
        if (sender) {
            // The sender's reference is active at once. Until approval it expires after the
            // pending days, counted from the file's creation: created at 1000000 with 3 days gives
            // 1000000 + 3 * 86400 = 1259200. Once approved it has no expiry.
            references.append({ids.reference(), f.contentObjectId, true, task.taskId + QLatin1Char(':') + f.fileId,
                               task.creatorUserId, f.filePk, 1,
                               approved ? 0 : f.createdAt + qint64(task.pendingDays) * kSecondsPerDay});
        }
        // For task T1 and file F1 the sender's key is "T1:F1" and a receiver's "T1:F1:u1@n2". The
        // node is part of the key so that the same username on two nodes gives two references.
        const QString keyPrefix = task.taskId + QLatin1Char(':') + f.fileId + QLatin1Char(':');
        for (const Receiver& r : receivers) {
            // Receivers get an active reference only if the task is approved. For an unapproved
            // task the row is written inactive, and on a conflict it also sets an existing row
            // inactive.
            references.append({ids.reference(), f.contentObjectId, false,
                               keyPrefix + r.username + QLatin1Char('@') + r.dstNode, r.ownerUserId, f.filePk,
                               approved ? 1 : 0, 0});
        }
    }
    // With neither sender nor receivers there is nothing to write, which counts as success.
    if (references.isEmpty())
        return true;
    static const VyrnRowStatements upsert(kUpsertReferences, kReferenceRow, kReferencesTail);
    QSqlError failure;
    if (!upsert.write(
            db, references.size(), false,
            [&](VyrnPointRead& q, int p, qsizetype k) {
                const ReferenceRow& r = references.at(k);
                q.bind(++p, r.id);
                q.bind(++p, r.objectId);
                q.bind(++p, task.corpId);
                q.bind(++p, task.tenantId);
                q.bind(++p, r.sender ? QStringLiteral("sender") : QStringLiteral("receiver"));
                q.bind(++p, r.key);
                bindSqlValue(q, ++p, r.ownerUserId);
                q.bind(++p, taskPk);
                q.bind(++p, r.filePk);
                q.bind(++p, r.active);
                q.bind(++p, now);
                q.bind(++p, now);
                // expires_at is NULL for a reference without an end; a stored 0 would read as a
                // moment in 1970.
                if (r.expiresAt > 0)
                    q.bind(++p, r.expiresAt);
                else
                    q.bindNull(++p);
                q.bind(++p, r.sender ? senderSnapshot : receiverSnapshot);
                return p;
            },
            [](qsizetype, qsizetype) {}, &failure)) {
        setErr(err, QStringLiteral("content_reference_upsert_failed:") + sqliteErrorText(failure));
        return false;
    }
    return true;
}

}  // namespace

// The artifact list is as long as the object list because each new content object gets exactly one
// chunk artifact.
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

QSet<QString> insideChunkLocators(const VyrnConfig& config, const QString& srcNode, qint64 tenantId,
                                  const QString& taskId, const QStringList& fileIds)
{
    QSet<QString> inside;
    const QString& dataRoot = config.dataRoot;
    // One checker serves all the files, so the canonical forms of the data root and the task
    // directory are resolved once however many ids are given.
    const PathInsideRoot insideDataRoot(dataRoot,
                                        dataRoot + QLatin1Char('/') + taskDirLocator(srcNode, tenantId, taskId));
    for (const QString& fileId : fileIds) {
        const QString relative = chunkLocator(srcNode, tenantId, taskId, fileId);
        // Locators that are empty or lie outside are left out without an error, and a file id
        // given twice yields one entry.
        if (!relative.isEmpty() && insideDataRoot.contains(dataRoot + QLatin1Char('/') + relative))
            inside.insert(relative);
    }
    return inside;
}

// Reads the task and its files in one query, gives files without an object their object, link and
// artifact, then writes references for all files. A false return can come after some of these
// writes, so the caller must not commit on it.
bool registerTaskFilesContent(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, QString* err,
                              TaskContentIds* ids, const QSet<QString>* checkedLocators)
{
    // Its lists are empty, so if the caller passes no ids each one is made at the moment it is
    // needed.
    TaskContentIds madeHere;
    TaskContentIds& ledgerIds = ids ? *ids : madeHere;
    TaskColumns task;
    QList<TaskFileRow> files;
    {
        // Read straight from SQLite: one row per file, inside the caller's write transaction.
        VyrnPointRead q(db, "SELECT t.corp_id, t.tenant_id, t.src_node, t.task_id, t.creator_user_id, "
                            "COALESCE(t.approval_status,'approved'), t.incomplete_upload_days, "
                            "t.pending_approval_file_days, t.completed_file_days, COALESCE(t.dst_type,'user'), f.id, "
                            "f.file_id, f.size, COALESCE(f.sha256_client,''), f.hash_scheme, f.created_at, "
                            "COALESCE(f.content_object_id,0) FROM task_file f JOIN task t ON t.id=f.task_pk "
                            "WHERE f.task_pk=? ORDER BY f.id");
        q.bind(1, taskPk);
        while (q.next()) {
            // The joined task columns repeat on every row; the first row is enough.
            if (files.isEmpty())
                task = taskColumns(q);
            TaskFileRow f;
            f.filePk = q.int64(10);
            f.fileId = q.text(11);
            f.size = q.int64(12);
            f.clientSha = q.text(13);
            f.hashScheme = q.isNull(14) ? QVariant() : QVariant(q.text(14));  // a text column
            f.createdAt = q.int64(15);
            f.contentObjectId = q.int64(16);
            files.append(f);
        }
        // next() returns false both at the end and on an error. Without this check a failed read
        // would pass for a task without files and be reported as success.
        if (!q.isPrepared() || q.failed()) {
            setErr(err, QStringLiteral("content_task_file_lookup_failed:") + sqliteErrorText(q.lastError()));
            return false;
        }
    }
    if (files.isEmpty())
        return true;
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // The files without a content object: their objects, in file order, take the newest row ids.
    QList<qsizetype> fresh;
    // Positions are kept rather than copies, so that the object ids written by insertObjects land
    // in files, where writeReferences reads them too.
    for (qsizetype i = 0; i < files.size(); ++i) {
        if (files.at(i).contentObjectId <= 0)
            fresh.append(i);
    }
    if (!fresh.isEmpty()) {
        QStringList relatives;
        // The objects have to exist before the link and the artifacts can name them. The locators
        // are settled before task_file is touched.
        if (!insertObjects(db, config.nodeId, task, &files, fresh, ledgerIds, err) ||
            !chunkLocators(config, task, files, fresh, checkedLocators, &relatives, err))
            return false;
        QSqlError failure;
        static const VyrnRowStatements binds(kBindFiles, kBindFileRow, kBindFilesTail);
        if (!binds.write(
                db, fresh.size(), false,
                [&](VyrnPointRead& q, int p, qsizetype k) {
                    // The day counts are the statement's first three values, then each row's.
                    if (p == 0) {
                        // Bound only for the first row of a statement. They fill ?1 to ?3, so the
                        // first row's own values take positions 4 to 6, the second row's 7 to 9.
                        q.bind(++p, task.incompleteDays);
                        q.bind(++p, task.pendingDays);
                        q.bind(++p, task.completedDays);
                    }
                    const TaskFileRow& f = files.at(fresh.at(k));
                    q.bind(++p, f.filePk);
                    q.bind(++p, f.contentObjectId);
                    q.bind(++p, taskPk);
                    return p;
                },
                [](qsizetype, qsizetype) {}, &failure)) {
            setErr(err, QStringLiteral("content_task_file_bind_failed:") + sqliteErrorText(failure));
            return false;
        }
        if (!writeChunkArtifacts(db, task, files, fresh, relatives, ledgerIds, now, err))
            return false;
    }
    // Takes files and not fresh: files that had an object before also get their references brought
    // up to date.
    return writeReferences(db, config.nodeId, taskPk, task, files, ledgerIds, now, err);
}

// Carries the task, the files and their object ids from writeObjects to the two later calls. ids
// may point at this object's own madeHere, so a State must not be copied or moved.
struct NewTaskFilesContent::State {
    State(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk, TaskContentIds* ids,
          const QSet<QString>* checkedLocators)
        : config(config), db(db), taskPk(taskPk), checkedLocators(checkedLocators), ids(ids ? ids : &madeHere)
    {
    }
    // Held by reference, so the caller's config has to outlive the NewTaskFilesContent as well.
    const VyrnConfig& config;
    QSqlDatabase db;
    qint64 taskPk = 0;
    const QSet<QString>* checkedLocators = nullptr;
    TaskContentIds madeHere;
    TaskContentIds* ids = nullptr;
    TaskColumns task;
    QList<TaskFileRow> files;
    QList<qsizetype> all;  // every position in files
};

NewTaskFilesContent::NewTaskFilesContent(const VyrnConfig& config, const QSqlDatabase& db, qint64 taskPk,
                                         TaskContentIds* ids, const QSet<QString>* checkedLocators)
    : d(std::make_unique<State>(config, db, taskPk, ids, checkedLocators))
{
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
NewTaskFilesContent::~NewTaskFilesContent() = default;

// Each object's origin_key is the row id in File::filePk, though that row does not exist yet. The
// caller has to insert the file under exactly that id, or the object names another row.
bool NewTaskFilesContent::writeObjects(const QList<File>& files, QString* err)
{
    {
        VyrnPointRead q(d->db, "SELECT t.corp_id, t.tenant_id, t.src_node, t.task_id, t.creator_user_id, "
                               "COALESCE(t.approval_status,'approved'), t.incomplete_upload_days, "
                               "t.pending_approval_file_days, t.completed_file_days, COALESCE(t.dst_type,'user') "
                               "FROM task t WHERE t.id=?");
        q.bind(1, d->taskPk);
        const bool found = q.next();
        // A task row that is not there yet is an error here, even for an empty list of files.
        if (!q.isPrepared() || q.failed() || !found) {
            setErr(err, QStringLiteral("content_task_file_lookup_failed:") + sqliteErrorText(q.lastError()));
            return false;
        }
        d->task = taskColumns(q);
    }
    // Cleared so that a second call starts from its own list and the positions in all match files
    // again.
    d->files.clear();
    d->files.reserve(files.size());
    d->all.clear();
    d->all.reserve(files.size());
    for (const File& f : files) {
        // insertObjects and the other helpers work on a list of positions; here it is simply 0, 1,
        // 2 and so on, since every file is new.
        d->all.append(d->files.size());
        d->files.append({f.filePk, f.fileId, f.size, f.clientSha, f.hashScheme, f.createdAt, 0});
    }
    return d->files.isEmpty() || insertObjects(d->db, d->config.nodeId, d->task, &d->files, d->all, *d->ids, err);
}

// Needs a successful writeObjects first, which sets the object's row id; file is the position in
// the list given there. It binds six values, so p = 4 fills positions 5 to 10 and returns 10.
int NewTaskFilesContent::bindLedgerColumns(VyrnPointRead& q, int p, qsizetype file) const
{
    const TaskFileRow& f = d->files.at(file);
    q.bind(++p, f.contentObjectId);
    q.bind(++p, d->task.incompleteDays);
    q.bind(++p, d->task.pendingDays);
    q.bind(++p, d->task.completedDays);
    q.bind(++p, f.createdAt);
    q.bind(++p, f.createdAt);
    return p;
}

// Uses the object ids kept since writeObjects, so both calls have to be made on the same instance.
bool NewTaskFilesContent::writeArtifactsAndReferences(QString* err)
{
    if (d->files.isEmpty())
        return true;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QStringList relatives;
    // Each step runs only if the one before succeeded, so all locators are accepted before the
    // first artifact is written.
    return chunkLocators(d->config, d->task, d->files, d->all, d->checkedLocators, &relatives, err) &&
           writeChunkArtifacts(d->db, d->task, d->files, d->all, relatives, *d->ids, now, err) &&
           writeReferences(d->db, d->config.nodeId, d->taskPk, d->task, d->files, *d->ids, now, err);
}
