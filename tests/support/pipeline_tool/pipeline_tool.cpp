// pipeline_tool -c CONFIG COMMAND ['JSON']: opens the configured database as a worker tick does, runs one security
// pipeline operation on the real services and prints {"ok":bool,"err":text,"status":int,"data":object}. Exit code
// 0 whenever the operation ran, 2 on a usage error. Test use only.
#include "app/vyrn_service_hooks.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_sql_forms.h"
#include "pipeline_tool_antivirus.h"
#include "pipeline_tool_finalize.h"
#include "security/vyrn_security_pipeline.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_lifecycle_status.h"
#include "upload/vyrn_chunk_verify.h"
#include "upload/vyrn_final_assembly.h"
#include "upload/vyrn_final_hash.h"
#include "upload/vyrn_manifest_resume.h"
#include "upload/vyrn_storage_copy_probe.h"
#include "upload/vyrn_upload_hash.h"
#include "upload/vyrn_upload_manifest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QMutexLocker>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cstdio>
#include <functional>

namespace {

// What a command leaves for the output line. It starts as a refusal, so a branch has to set ok
// itself. status stays 0 except for the antivirus and finalize commands, which bring their own.
struct Outcome {
    bool ok = false;
    QString err;
    int status = 0;
    QJsonObject data;
};

// Writes to stderr, so that stdout carries nothing but a result line, and returns the exit code
// for main to pass on.
int usage(const char* why)
{
    std::fprintf(stderr, "usage: pipeline_tool -c CONFIG COMMAND ['JSON'] (%s)\n", why);
    return 2;
}

// Reads a key, size or count given as a JSON number or as a decimal string: 12 and "12" both give
// 12. A missing key or a string that is no number gives 0.
qint64 id(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString().toLongLong() : v.toInteger();
}

// A value of another type counts as missing: a number under the key gives def, not its digits.
QString text(const QJsonObject& o, const char* key, const QString& def = QString())
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : def;
}

// Drops the driver's error text, so callers that need it must run their own query.
bool execOk(QSqlDatabase& db, const char* sql)
{
    QSqlQuery q(db);
    return q.exec(QString::fromLatin1(sql));
}

// Runs the operation inside one write transaction, rolled back when it answers false.
Outcome inTransaction(QSqlDatabase& db, const std::function<Outcome()>& operation)
{
    // The write lock is requested before the operation reads anything, so what it reads cannot be
    // changed by another writer before it writes. The operation must leave BEGIN, COMMIT and
    // ROLLBACK to this function.
    QString err;
    if (!beginImmediateTransaction(db, &err, QStringLiteral("pipeline_tool_tx_begin_failed"), 20))
        return Outcome{false, err, 0, {}};
    Outcome out = operation();
    if (!out.ok) {
        execOk(db, "ROLLBACK");
        return out;
    }
    // A COMMIT that fails can leave the transaction open, so it is rolled back to give the
    // connection back without one.
    if (!execOk(db, "COMMIT")) {
        execOk(db, "ROLLBACK");
        return Outcome{false, QStringLiteral("pipeline_tool_tx_commit_failed"), 0, {}};
    }
    return out;
}

// Holds a ready file's bytes from the transaction, where they are hashed, until after the commit,
// when they are written to disk as chunks.
struct ReadyContent {
    qint64 filePk = 0;
    QByteArray bytes;
    QString dir;  // the file's storage directory
};

// A file whose chunks are all in: what the acknowledgements (and for "chunk-merkle-v1" the batches and the
// commit) would have left behind, written directly.
QString markFileReady(QSqlDatabase& db, qint64 filePk, const QByteArray& content, qint64 chunkSize, qint64 chunkCnt,
                      bool merkle)
{
    // A leaf is collected for either scheme, but only the Merkle scheme goes on to use the list,
    // for its root.
    QList<UploadMerkleChunk> leaves;
    for (qint64 i = 0; i < chunkCnt; ++i) {
        // mid() clips at the end of the content, so the last chunk may be short: 10 bytes in
        // chunks of 4 give parts of 4, 4 and 2.
        const QByteArray part = content.mid(i * chunkSize, chunkSize);
        const QByteArray digest = QCryptographicHash::hash(part, QCryptographicHash::Sha256);
        leaves.append(UploadMerkleChunk{i, part.size(), digest});
        if (!merkle)
            continue;
        // One row per chunk with the same digest as the client's and the verified hash, as if the
        // server had already checked the chunk against the manifest.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, client_sha256, "
                                 "verified_sha256, verified_at, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?)"));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (const QVariant& v : QVariantList{filePk, i, qint64(part.size()), QString::fromLatin1(digest.toHex()),
                                              QString::fromLatin1(digest.toHex()), now, now, now})
            q.addBindValue(v);
        if (!q.exec())
            return QStringLiteral("seed_leaf_insert_failed:%1").arg(sqliteErrorText(q.lastError()));
    }
    QString root;
    if (merkle) {
        QString err;
        // The sign of failure is an empty root, and the reason is then in err.
        root = uploadMerkleRoot(content.size(), chunkSize, leaves, &err);
        if (root.isEmpty())
            return err;
    }
    // One bit per chunk, lowest bit first, with the unused bits of the last byte left 0. For 10
    // chunks this is 2 bytes, 0xFF and 0x03.
    QByteArray bitmap((chunkCnt + 7) / 8, '\0');
    for (qint64 i = 0; i < chunkCnt; ++i)
        bitmap[int(i / 8)] = char(uchar(bitmap.at(int(i / 8))) | (1u << (i % 8)));
    QSqlQuery file(db);
    // COALESCE keeps a client hash that was given at seeding, so a test can store one that differs
    // from the content; otherwise the hash of the real bytes goes in. The manifest columns keep
    // their values for a file without a Merkle manifest.
    file.prepare(QStringLiteral(
        "UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=chunk_cnt, status='R', "
        "sha256_client=COALESCE(sha256_client, ?), manifest_state=CASE WHEN ? THEN 'committed' ELSE manifest_state "
        "END, manifest_leaf_count=CASE WHEN ? THEN chunk_cnt ELSE manifest_leaf_count END, "
        "merkle_root_client=?, merkle_root_server=? WHERE id=?"));
    // A typed null stores SQL NULL for a file without a root, where an empty string would look
    // like a root that was recorded.
    const QVariant rootValue = merkle ? QVariant(root) : QVariant(QMetaType::fromType<QString>());
    for (const QVariant& v :
         QVariantList{bitmap, QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()),
                      merkle, merkle, rootValue, rootValue, filePk})
        file.addBindValue(v);
    if (!file.exec())
        return QStringLiteral("seed_file_ready_failed:%1").arg(sqliteErrorText(file.lastError()));
    // The artifact row has to exist by now: an UPDATE that matches no row changes nothing and
    // still counts as success here.
    QSqlQuery artifact(db);
    artifact.prepare(QStringLiteral("UPDATE content_artifact SET physical_size=?, manifest_state='committed' "
                                    "WHERE file_pk=? AND artifact_type='chunk' AND state<>'deleted'"));
    artifact.addBindValue(qint64(content.size()));
    artifact.addBindValue(filePk);
    if (!artifact.exec())
        return QStringLiteral("seed_artifact_ready_failed:%1").arg(sqliteErrorText(artifact.lastError()));
    // The empty string means that everything was written; the other returns carry the reason.
    return QString();
}

// One send task and its files as send creation stores them.
Outcome seedTask(const VyrnConfig& config, QSqlDatabase& db, const QJsonObject& in)
{
    const QString username = text(in, "username");
    qint64 userId = 0;
    qint64 tenantId = 0;
    QString corpId;
    {
        // The block destroys the query before the write transaction begins on the same connection.
        // Tenant and corporation come from the user's row and cannot be set by the JSON.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id, tenant_id, corp_id FROM app_user WHERE username=? LIMIT 1"));
        q.addBindValue(username);
        if (!q.exec() || !q.next())
            return Outcome{false, QStringLiteral("seed_user_not_found"), 0, {}};
        userId = q.value(0).toLongLong();
        tenantId = q.value(1).toLongLong();
        corpId = q.value(2).toString();
    }
    // Defaults to this node. Another srcNode seeds a task as if it came from elsewhere, while
    // local_node is still the configured node.
    const QString srcNode = text(in, "srcNode", config.nodeId);
    const QString dstNode = text(in, "dstNode");
    // On unless the JSON says false, which leaves the files without a frozen security plan.
    const bool freeze = in.value(QStringLiteral("freeze")).toBool(true);
    const QString taskId = newTimeOrderedId();
    const QJsonArray files = in.value(QStringLiteral("files")).toArray();
    qint64 totalSize = 0;
    for (const QJsonValue& f : files)
        totalSize += id(f.toObject(), "size");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Paths and contents are only collected inside the transaction; the disk is touched after the
    // commit, so a rollback leaves no files behind.
    QStringList chunkDirs;
    QList<ReadyContent> ready;
    // The task, its files, their plans and their ledger entries commit together: a refusal at the
    // third file also removes the task row and the first two files.
    Outcome out = inTransaction(db, [&]() -> Outcome {
        QSqlQuery task(db);
        vyrnPrepare(task, QStringLiteral(
            "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, creator_user_id, src_user, "
            "dst_type, subject, stage, status, file_cnt, total_size, storage_reservation_id, approval_status, "
            "created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,'','U','W',?,?,NULL,?,?,?) RETURNING id"));
        for (const QVariant& v : QVariantList{config.nodeId, srcNode, dstNode, corpId, tenantId, taskId, userId,
                                              username, text(in, "dstType", QStringLiteral("user")),
                                              qint64(files.size()), totalSize,
                                              text(in, "approvalStatus", QStringLiteral("approved")), now, now})
            task.addBindValue(v);
        if (!task.exec())
            return Outcome{false, QStringLiteral("seed_task_insert_failed:%1").arg(sqliteErrorText(task.lastError())),
                           0, {}};
        const qint64 taskPk = vyrnInsertReturningId(task);
        // Both services get the connection that holds the open transaction, so their writes are
        // committed or rolled back with the rows inserted here.
        VyrnSecurityPipelineService pipeline(config, db);
        VyrnContentLedgerService ledger(config, db);
        QJsonArray seeded;
        for (int i = 0; i < files.size(); ++i) {
            const QJsonObject f = files.at(i).toObject();
            QByteArray content;
            // Both keys are needed: "ready" without "content" seeds an ordinary file that still
            // waits for its chunks.
            const bool readyFile = f.value(QStringLiteral("ready")).toBool(false) && f.contains(QStringLiteral("content"));
            if (readyFile) {
                QFile source(text(f, "content"));
                if (!source.open(QIODevice::ReadOnly))
                    return Outcome{false, QStringLiteral("seed_content_unreadable"), 0, {}};
                content = source.readAll();
            }
            // The real length wins over a "size" in the JSON for a ready file, so the chunk count
            // fits the bytes that are written later.
            const qint64 size = readyFile ? qint64(content.size()) : id(f, "size");
            const qint64 chunkSize = id(f, "chunkSize") > 0 ? id(f, "chunkSize") : config.transfer.chunkSize;
            // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. An empty file has 0
            // chunks, and a chunk size of 0 gives 0 instead of a division by zero.
            const qint64 chunkCnt = chunkSize > 0 ? (size + chunkSize - 1) / chunkSize : 0;
            const QString scheme = text(f, "hashScheme", QStringLiteral("whole-sha256-v0"));
            // Display ids count from 1, in the order of the "files" array.
            const QString fileId = fileDisplayId(i + 1);
            const QString sha = text(f, "sha256");
            // The braces around zeroblob(?) are not plain SQL, so this statement has to go through
            // vyrnPrepare. The value bound there is the bitmap's length in bytes: 9 chunks need (9
            // + 7) / 8 = 2.
            QSqlQuery file(db);
            vyrnPrepare(file, QStringLiteral(
                "INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, chunk_size, chunk_cnt, "
                "chunk_fin_cnt, chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
                "VALUES(?,?,?,?,?,?,?,0,{zeroblob(?)},?,?,'U','W',?,?) RETURNING id"));
            // The values follow the order of the placeholders. An absent sha256 is stored as NULL,
            // which the COALESCE in markFileReady relies on to fill in the computed hash.
            for (const QVariant& v :
                 QVariantList{taskPk, fileId, text(f, "name"), size,
                              sha.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(sha), chunkSize,
                              chunkCnt, (chunkCnt + 7) / 8, scheme,
                              scheme == QLatin1String("chunk-merkle-v1") ? QStringLiteral("building")
                                                                         : QStringLiteral("legacy"),
                              now, now})
                file.addBindValue(v);
            if (!file.exec())
                return Outcome{false,
                               QStringLiteral("seed_file_insert_failed:%1").arg(sqliteErrorText(file.lastError())), 0,
                               {}};
            const qint64 filePk = vyrnInsertReturningId(file);
            QString err;
            // Uses the surrounding transaction and opens none, like the freeze-plan command, which
            // wraps the same call in inTransaction.
            if (freeze && !pipeline.freezeFilePlan(taskPk, filePk, tenantId, &err))
                return Outcome{false, err, 0, {}};
            if (!ledger.registerTaskFileContent(taskPk, filePk, &err))
                return Outcome{false, err, 0, {}};
            if (readyFile) {
                // Comes after the insert and the ledger registration because it updates rows by
                // filePk and does not create the file or artifact row.
                err = markFileReady(db, filePk, content, chunkSize, chunkCnt,
                                    scheme == QLatin1String("chunk-merkle-v1"));
                if (!err.isEmpty())
                    return Outcome{false, err, 0, {}};
                ready.append(ReadyContent{filePk, content,
                                          taskFileStorageDir(config, srcNode, tenantKey(tenantId), taskId, fileId)});
            }
            // Every file gets its chunk directory, whether its content is ready or its chunks are
            // still to come.
            chunkDirs << taskFileStorageDir(config, srcNode, tenantKey(tenantId), taskId, fileId) +
                             QStringLiteral("/chunk");
            seeded.append(QJsonObject{{QStringLiteral("filePk"), filePk},
                                      {QStringLiteral("fileId"), fileId},
                                      {QStringLiteral("chunkCnt"), chunkCnt}});
        }
        return Outcome{true, QString(), 0,
                       QJsonObject{{QStringLiteral("taskPk"), taskPk},
                                   {QStringLiteral("taskId"), taskId},
                                   {QStringLiteral("tenantId"), tenantId},
                                   {QStringLiteral("corpId"), corpId},
                                   {QStringLiteral("files"), seeded}}};
    });
    // The rows are committed at this point, so a disk failure cannot undo them. Such an answer is
    // ok=false but keeps out.data, from which a caller still learns the keys of the task.
    if (out.ok) {
        for (const QString& dir : chunkDirs) {
            // mkpath creates missing parents and also succeeds when the directory is already
            // there.
            if (!QDir().mkpath(dir))
                return Outcome{false, QStringLiteral("seed_chunk_dir_failed"), 0, out.data};
        }
        for (const ReadyContent& r : ready) {
            // The chunk layout is read back from the stored row, so the files on disk follow what
            // the database says about them.
            qint64 chunkSize = 0;
            {
                QSqlQuery q(db);
                q.prepare(QStringLiteral("SELECT chunk_size, chunk_cnt FROM task_file WHERE id=?"));
                q.addBindValue(r.filePk);
                if (!q.exec() || !q.next())
                    return Outcome{false, QStringLiteral("seed_chunk_write_failed"), 0, out.data};
                chunkSize = q.value(0).toLongLong();
                for (qint64 c = 0; c < q.value(1).toLongLong(); ++c) {
                    QFile chunk(r.dir + QStringLiteral("/chunk/") + chunkIndexName(int(c)));
                    // The same cut as in markFileReady, so each file holds exactly the bytes whose
                    // digest was recorded for that index.
                    const QByteArray part = r.bytes.mid(c * chunkSize, chunkSize);
                    // A short write counts as a failure too. The QFile closes at the end of each
                    // round, before the next chunk is opened.
                    if (!chunk.open(QIODevice::WriteOnly | QIODevice::Truncate) || chunk.write(part) != part.size())
                        return Outcome{false, QStringLiteral("seed_chunk_write_failed"), 0, out.data};
                }
            }
        }
    }
    return out;
}

// The parts from which the paths of a stored file are built. fileLayout fills it by position, so
// the order of the fields must stay that of its SELECT columns.
struct FileLayout {
    QString srcNode;
    QString tenantKey;
    QString taskId;
    QString fileId;
    qint64 size = 0;
    qint64 chunkSize = 0;
    int chunkCnt = 0;
};

// A file that does not exist and a query that failed give the same error text.
bool fileLayout(QSqlDatabase& db, qint64 filePk, FileLayout* layout, QString* err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT t.src_node, t.tenant_id, t.task_id, f.file_id, f.size, f.chunk_size, f.chunk_cnt "
                             "FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=?"));
    q.addBindValue(filePk);
    if (!q.exec() || !q.next()) {
        *err = QStringLiteral("tool_file_not_found");
        return false;
    }
    *layout = FileLayout{q.value(0).toString(), tenantKey(q.value(1).toLongLong()), q.value(2).toString(),
                         q.value(3).toString(), q.value(4).toLongLong(), q.value(5).toLongLong(), q.value(6).toInt()};
    return true;
}

// The upload commands: the manifest, the two halves of a chunk acknowledgement, resume, the final hash check,
// assembly and the storage probe. False for an unknown command.
bool runUploadCommand(const VyrnConfig& config, QSqlDatabase& db, const QString& command, const QJsonObject& in,
                      Outcome* out)
{
    // 0 when the JSON names no file; the commands do not check for that here.
    const qint64 filePk = id(in, "filePk");
    if (command == QLatin1String("manifest-batch")) {
        out->ok = applyManifestBatch(db, filePk, in.value(QStringLiteral("chunks")).toArray(), &out->data, &out->err);
    } else if (command == QLatin1String("manifest-commit")) {
        // Serialises manifest changes within this process and is held until the branch ends, past
        // the return of the commit.
        QMutexLocker lock(&uploadManifestMutex());
        out->ok = commitUploadManifest(db, filePk, int(id(in, "leafCount")), text(in, "root"), &out->data, &out->err);
    } else if (command == QLatin1String("manifest-verified")) {
        *out = inTransaction(db, [&] {
            Outcome o;
            o.ok = markManifestVerified(db, filePk, text(in, "root"), &o.err);
            return o;
        });
    } else if (command == QLatin1String("ack-chunk")) {
        FileLayout layout;
        // Returning true says that the command is known. That it failed is told by out->ok, still
        // false, and by the error text.
        if (!fileLayout(db, filePk, &layout, &out->err))
            return true;
        const int chunkIdx = int(id(in, "chunkIdx"));
        // -1 marks a length that was not given, which keeps it apart from an explicit 0.
        const qint64 length = in.contains(QStringLiteral("length")) ? id(in, "length") : -1;
        ChunkHashCheck check;
        // First half, outside the lock and the transaction: the chunk's hash check runs here, so
        // neither is held during it.
        if (!checkChunkHash(db, filePk, chunkIdx, length, text(in, "sha256"),
                            taskChunkPath(config, layout.srcNode, layout.tenantKey, layout.taskId, layout.fileId,
                                          chunkIdx),
                            &check, &out->err))
            return true;
        // The mutex is taken before the write transaction and released after it has ended, since
        // lock outlives the inTransaction call. Keep this order, so that no thread waits for the
        // mutex while it holds the database's write lock.
        QMutexLocker lock(&uploadManifestMutex());
        *out = inTransaction(db, [&] {
            Outcome o;
            o.ok = verifyChunkAgainstManifest(db, filePk, chunkIdx, check, &o.err);
            return o;
        });
        // Filled in only now because the assignment from inTransaction replaced the whole of *out.
        if (out->ok)
            out->data = QJsonObject{{QStringLiteral("recordLeaf"), check.recordLeaf},
                                    {QStringLiteral("length"), check.length},
                                    {QStringLiteral("sha256"), check.sha256}};
    } else if (command == QLatin1String("chunk-verified")) {
        bool verified = false;
        out->ok = isChunkVerified(db, filePk, int(id(in, "chunkIdx")), &verified, &out->err);
        // Reported even when the lookup failed, so ok has to be read first: false then does not
        // mean that the chunk is unverified.
        out->data.insert(QStringLiteral("verified"), verified);
    } else if (command == QLatin1String("resume")) {
        FileLayout layout;
        if (!fileLayout(db, filePk, &layout, &out->err))
            return true;
        // One path for each chunk in index order, including chunks whose files may be absent;
        // position i stands for chunk i.
        QStringList paths;
        for (int i = 0; i < layout.chunkCnt; ++i)
            paths << taskChunkPath(config, layout.srcNode, layout.tenantKey, layout.taskId, layout.fileId, i);
        out->ok = resumeCommittedManifest(config, db, filePk, paths, &out->data, &out->err,
                                          int(id(in, "finalizeReopen")), reopenTaskForResumedFile);
    } else if (command == QLatin1String("verify-final")) {
        QString sha;
        QString root;
        out->ok = verifyFinalFileHash(db, filePk, text(in, "path"), &sha, &root, &out->err);
        // Both values go out after a refusal as well, so a test can see what was computed up to
        // then.
        out->data = QJsonObject{{QStringLiteral("sha256"), sha}, {QStringLiteral("root"), root}};
    } else if (command == QLatin1String("assemble")) {
        // The sizes and the target path come from the stored row; the JSON gives nothing but
        // filePk.
        FileLayout layout;
        if (!fileLayout(db, filePk, &layout, &out->err))
            return true;
        FinalAssembly assembly;
        out->ok = assembleFinalFile(
            config, layout.srcNode, layout.tenantKey, layout.taskId, layout.fileId, layout.size, layout.chunkSize,
            layout.chunkCnt, taskFinalPath(config, layout.srcNode, layout.tenantKey, layout.taskId, layout.fileId),
            true, &assembly, &out->err);
        out->data = QJsonObject{{QStringLiteral("method"), assembly.method},
                                {QStringLiteral("reflinkError"), assembly.reflinkError}};
    } else if (command == QLatin1String("probe-copy")) {
        out->ok = probeStorageCopySupport(config, &out->err);
    } else {
        // *out is left untouched, and main turns this into a usage error.
        return false;
    }
    return true;
}

}  // namespace

// Opens configuration and database before it looks at the command, so even an unknown command
// needs both to be valid. A command that was found ends with exit code 0 whether or not it
// succeeded, and callers read "ok" from the printed line.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A finalize that completes a send task submits its approval, as in the server.
    installVyrnServiceHooks();
    const QStringList args = app.arguments();
    // The program name, -c, CONFIG and COMMAND make four arguments, and -c has to be the first
    // after the name.
    if (args.size() < 4 || args.at(1) != QLatin1String("-c"))
        return usage("arguments");
    QJsonObject in;
    // Without a fifth argument the command sees an empty object, so its keys take their defaults.
    // JSON that is no object, such as an array, is refused.
    if (args.size() > 4) {
        const QJsonDocument doc = QJsonDocument::fromJson(args.at(4).toUtf8());
        if (!doc.isObject())
            return usage("JSON");
        in = doc.object();
    }
    QString err;
    const VyrnConfig config = loadConfig(args.at(2), &err);
    if (!err.isEmpty())
        return usage("configuration");
    VyrnDb handle(config);
    if (!handle.open(&err)) {
        // The reason for the failed open goes out first, because the usage line names only the
        // word "database".
        std::fprintf(stderr, "%s\n", qPrintable(err));
        return usage("database");
    }
    // This is a second handle on the connection that VyrnDb opened, so handle has to stay in scope
    // until the command is done.
    QSqlDatabase db = handle.database();
    VyrnSecurityPipelineService pipeline(config, db);
    const QString command = args.at(3);
    Outcome out;
    if (command == QLatin1String("seed-task")) {
        out = seedTask(config, db, in);
    } else if (command == QLatin1String("freeze-plan")) {
        // The service call gets a transaction from here, as it does from seedTask; a false answer
        // rolls back whatever it wrote.
        out = inTransaction(db, [&] {
            Outcome o;
            o.ok = pipeline.freezeFilePlan(id(in, "taskPk"), id(in, "filePk"), id(in, "tenantId"), &o.err);
            return o;
        });
    } else if (command == QLatin1String("clone-plan")) {
        out = inTransaction(db, [&] {
            Outcome o;
            o.ok = pipeline.clonePlanToDelivery(id(in, "srcTaskPk"), id(in, "srcFilePk"), id(in, "dstTaskPk"),
                                                id(in, "dstFilePk"), &o.err);
            return o;
        });
    } else if (command == QLatin1String("upsert-step")) {
        // The service answers only true or false, so err stays empty on a refusal.
        out.ok = pipeline.upsertStep(id(in, "taskPk"), id(in, "filePk"), text(in, "step"), text(in, "status"),
                                     text(in, "reason"), in.value(QStringLiteral("details")).toObject());
        out.data.insert(QStringLiteral("result"), out.ok);
    } else if (command == QLatin1String("ledger-fact")) {
        out.ok = pipeline.recordLocalLedgerFact(id(in, "taskPk"), id(in, "filePk"), text(in, "sha256"));
    } else if (command == QLatin1String("summary")) {
        out.ok = true;
        out.data = pipeline.pipelineSummary(id(in, "taskPk"), id(in, "filePk"));
    } else if (command == QLatin1String("skeleton")) {
        out.ok = true;
        out.data = pipeline.pipelineSkeleton();
    } else if (command == QLatin1String("archive-plan")) {
        const SecurityArchivePlan plan = pipeline.archivePlanForFile(id(in, "taskPk"), id(in, "filePk"),
                                                                     id(in, "tenantId"));
        // Only the decision Error is a failure. The other decisions are results, printed as the
        // number of the enum value, so reordering ArchivePlanDecision changes what callers read.
        out.ok = plan.decision != ArchivePlanDecision::Error;
        out.err = plan.decision == ArchivePlanDecision::Error ? plan.error : QString();
        out.data = QJsonObject{{QStringLiteral("decision"), int(plan.decision)},
                               {QStringLiteral("error"), plan.error},
                               {QStringLiteral("configuration"), plan.configuration}};
    } else if (AntivirusToolOutcome av; runAntivirusToolCommand(config, db, command, in, &av)) {
        // Reached when the command belongs to the antivirus set, even if the operation itself was
        // refused, which av.ok tells. Otherwise the finalize set is asked and then the upload
        // commands.
        out = Outcome{av.ok, av.err, av.status, av.data};
    } else if (AntivirusToolOutcome fin; runFinalizeToolCommand(config, db, command, in, &fin)) {
        out = Outcome{fin.ok, fin.err, fin.status, fin.data};
    } else if (!runUploadCommand(config, db, command, in, &out)) {
        return usage("command");
    }
    // All four keys are present on each run, so a reader need not test for them.
    const QJsonObject line{{QStringLiteral("ok"), out.ok},
                           {QStringLiteral("err"), out.err},
                           {QStringLiteral("status"), out.status},
                           {QStringLiteral("data"), out.data}};
    // Compact JSON holds no line break, so the result is one line and the last on stdout, where
    // seedSendToBob looks for it.
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    return 0;
}
