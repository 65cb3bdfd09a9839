// Schema steps 68 to 71: the peer table rebuilt with every peer disabled (the configured ones are written again by
// the finishing pass), the display-number index made plain, and the task-file and library rebuilds that bring
// the chunk manifest columns and a per-tenant unique library file id.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

// The list-and-record form: begin, the statements, the version row, commit.
bool runListAndRecordStep(VyrnDb* handle, int from, const QStringList& statements, QString* err)
{
    // A QSqlDatabase is a handle to a shared connection, so this copy works on the same
    // connection, and in the same transaction, as the VyrnDb it came from.
    QSqlDatabase db = handle->database();
    const QString prefix = stepPrefix(from);
    if (!db.transaction())
        return fail(err, prefix + QStringLiteral("_begin_failed:") + db.lastError().text());
    for (const QString& sql : statements) {
        QString failure;
        {
            // The inner block ends the query before the next statement or the rollback. The error
            // text is kept outside it because it belongs to the query.
            QSqlQuery q(db);
            if (q.exec(sql))
                continue;
            failure = q.lastError().text();
        }
        db.rollback();
        return fail(err, prefix + QStringLiteral("_failed:") + failure);
    }
    // Recorded before the commit, so the changes and their version number hold together or not at
    // all. Called with from 68 it records 69. recordSchemaVersion fills err itself, so only the
    // rollback is left to do here.
    if (!recordSchemaVersion(handle, from + 1, err)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        // Taken before the rollback, which may overwrite the connection's last error.
        const QString detail = db.lastError().text();
        db.rollback();
        return fail(err, prefix + QStringLiteral("_commit_failed:") + detail);
    }
    return true;
}

// One list serves as both the target and the source of the copy, so the order cannot differ
// between the two. The id is part of it, which keeps the file_pk values of other tables pointing
// at the same files. The five hash and manifest columns are left out because the copy fills them
// with constants. A column missing from this list would lose its data when the old table is
// dropped.
const char kTaskFileCopiedColumns[] =
    "id, task_pk, file_id, name, size, sha256_client, sha256_server, chunk_size, chunk_cnt, chunk_fin_cnt, "
    "chunk_bitmap, stage, status, finalize_started_at, error_code, created_at, updated_at, finished_at";

// Names all fifteen columns of the new library table, id included, so the copy needs no added
// constants and library rows keep their ids.
const char kFileLibraryColumns[] =
    "id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, sha256, mime_type, storage_backend, "
    "storage_key, status, created_at, updated_at";

// Both tables are rebuilt the same way: clear a leftover work table, create it anew, copy, drop
// the old table, rename. Foreign keys must be off while this runs, because with enforcement DROP
// TABLE first deletes the table's rows, and those deletes would cascade into the tables that refer
// to task_file. Indexes vanish with the old table and so are created after the rename. Copied
// files start as 'whole-sha256-v0' and 'legacy' with 0 leaves. Two library rows with the same
// non-NULL tenant and file id make the unique index, and with it the step, fail; rows with a NULL
// tenant never collide.
QStringList taskFileAndLibraryRebuild()
{
    const QString taskFileColumns = QString::fromLatin1(kTaskFileCopiedColumns);
    const QString libraryColumns = QString::fromLatin1(kFileLibraryColumns);
    return {
        QStringLiteral("DROP TABLE IF EXISTS task_file_v71"),
        QStringLiteral("CREATE TABLE task_file_v71 ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, "
                       "file_id TEXT NOT NULL, "
                       "name TEXT NOT NULL, "
                       "size INTEGER NOT NULL, "
                       "sha256_client TEXT, "
                       "sha256_server TEXT, "
                       "chunk_size INTEGER NOT NULL, "
                       "chunk_cnt INTEGER NOT NULL, "
                       "chunk_fin_cnt INTEGER NOT NULL DEFAULT 0, "
                       "chunk_bitmap BLOB NOT NULL, "
                       "hash_scheme TEXT NOT NULL DEFAULT 'whole-sha256-v0' "
                       "CHECK(hash_scheme IN ('whole-sha256-v0','chunk-merkle-v1')), "
                       "manifest_state TEXT NOT NULL DEFAULT 'legacy' "
                       "CHECK(manifest_state IN ('legacy','building','committed','verified')), "
                       "manifest_leaf_count INTEGER NOT NULL DEFAULT 0 CHECK(manifest_leaf_count >= 0), "
                       "merkle_root_client TEXT, "
                       "merkle_root_server TEXT, "
                       "stage TEXT NOT NULL, "
                       "status TEXT NOT NULL, "
                       "finalize_started_at INTEGER, "
                       "error_code TEXT, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "finished_at INTEGER, "
                       "UNIQUE(task_pk, file_id))"),
        QStringLiteral("INSERT INTO task_file_v71(%1, hash_scheme, manifest_state, manifest_leaf_count, "
                       "merkle_root_client, merkle_root_server) "
                       "SELECT %1, 'whole-sha256-v0', 'legacy', 0, NULL, NULL FROM task_file")
            .arg(taskFileColumns),
        QStringLiteral("DROP TABLE task_file"),
        QStringLiteral("ALTER TABLE task_file_v71 RENAME TO task_file"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_task_file_status "
                       "ON task_file(task_pk, status, error_code, chunk_cnt, chunk_fin_cnt)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS task_file_chunk_hash ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE, "
                       "chunk_idx INTEGER NOT NULL CHECK(chunk_idx >= 0), "
                       "chunk_length INTEGER NOT NULL CHECK(chunk_length >= 0), "
                       "client_sha256 TEXT NOT NULL, "
                       "verified_sha256 TEXT, "
                       "verified_at INTEGER, "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, "
                       "UNIQUE(file_pk, chunk_idx))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_chunk_hash_file "
                       "ON task_file_chunk_hash(file_pk, chunk_idx)"),
        QStringLiteral("DROP TABLE IF EXISTS file_library_v71"),
        QStringLiteral("CREATE TABLE file_library_v71 ("
                       "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER, "
                       "file_id TEXT NOT NULL, "
                       "owner_user_id INTEGER NOT NULL, "
                       "owner_username TEXT NOT NULL, "
                       "name TEXT NOT NULL, "
                       "size INTEGER NOT NULL, "
                       "sha256 TEXT, "
                       "mime_type TEXT, "
                       "storage_backend TEXT NOT NULL DEFAULT 'local', "
                       "storage_key TEXT, "
                       "status TEXT NOT NULL DEFAULT 'ready', "
                       "created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO file_library_v71(%1) SELECT %1 FROM file_library").arg(libraryColumns),
        QStringLiteral("DROP TABLE file_library"),
        QStringLiteral("ALTER TABLE file_library_v71 RENAME TO file_library"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_file_library_tenant_file_id "
                       "ON file_library(tenant_id, file_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_library_owner "
                       "ON file_library(corp_id, owner_user_id, created_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_library_hash ON file_library(corp_id, sha256)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_file_library_owner "
                       "ON file_library(tenant_id, owner_user_id, updated_at, status)"),
    };
}

} // namespace

bool setForeignKeys(VyrnDb* handle, bool on, const QString& failureCode, QString* err)
{
    QSqlQuery q(handle->database());
    if (q.exec(QStringLiteral("PRAGMA foreign_keys=%1").arg(on ? QStringLiteral("ON") : QStringLiteral("OFF"))))
        return true;
    return fail(err, failureCode + QLatin1Char(':') + q.lastError().text());
}

// The copy writes the constant 0 in place of enabled and takes every other column as it is. A peer
// with id 3, enabled 1 and overseas 1 comes out with id 3, enabled 0 and overseas 1. The order
// matters: the old table must be gone before the new one can take its name. node_trust is dropped
// in the same transaction, so a failure there also brings the old peer table back.
bool VyrnDb::migrate68To69(QString* err)
{
    return runListAndRecordStep(
        this, 68,
        {QStringLiteral("CREATE TABLE node_peer_v69 ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "node_id TEXT NOT NULL UNIQUE, "
                        "api_base TEXT NOT NULL, "
                        "file_base TEXT NOT NULL, "
                        "tls_peer_name TEXT, "
                        "cert_fingerprint TEXT, "
                        "enabled INTEGER NOT NULL DEFAULT 0, "
                        "overseas INTEGER NOT NULL DEFAULT 0 CHECK(overseas IN (0,1)), "
                        "created_at INTEGER NOT NULL, "
                        "updated_at INTEGER NOT NULL)"),
         QStringLiteral("INSERT INTO node_peer_v69(id, node_id, api_base, file_base, tls_peer_name, cert_fingerprint, "
                        "enabled, overseas, created_at, updated_at) "
                        "SELECT id, node_id, api_base, file_base, tls_peer_name, cert_fingerprint, 0, overseas, "
                        "created_at, updated_at FROM node_peer"),
         QStringLiteral("DROP TABLE node_peer"),
         QStringLiteral("ALTER TABLE node_peer_v69 RENAME TO node_peer"),
         QStringLiteral("DROP TABLE IF EXISTS node_trust")},
        err);
}

// The new index has a name of its own, so IF NOT EXISTS cannot mistake the old index for it. It
// speeds up the lookup but enforces nothing: two tasks may share src_node, tenant_id and
// display_no, and code that searches by display number has to expect several rows.
bool VyrnDb::migrate69To70(QString* err)
{
    return runListAndRecordStep(this, 69,
                                {QStringLiteral("DROP INDEX IF EXISTS ux_task_tenant_display_no"),
                                 QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_tenant_display_no "
                                                "ON task(src_node, tenant_id, display_no)")},
                                err);
}

bool VyrnDb::migrate70To71(QString* err)
{
    QStringList taskFileColumns;
    QStringList chunkHashColumns;
    if (!readTableColumns(db, QStringLiteral("task_file"), &taskFileColumns, err) ||
        !readTableColumns(db, QStringLiteral("task_file_chunk_hash"), &chunkHashColumns, err))
        return false;
    // Decides from the schema itself whether the rebuild has been done. Both chunk hash columns
    // and all five new task_file columns must be present; a single missing one sends the step
    // through the whole rebuild.
    bool migrated = chunkHashColumns.contains(QStringLiteral("file_pk")) &&
                    chunkHashColumns.contains(QStringLiteral("chunk_idx"));
    for (const char* c : {"hash_scheme", "manifest_state", "manifest_leaf_count", "merkle_root_client",
                          "merkle_root_server"})
        migrated = migrated && taskFileColumns.contains(QString::fromLatin1(c));
    // Nothing is left to rebuild, so the version row is the sole write and the foreign key setting
    // is not touched.
    if (migrated)
        return recordSchemaVersion(this, 71, err);

    const QString prefix = stepPrefix(70);
    // The pragma is a no-op inside a transaction, so enforcement is switched before the begin and restored on
    // every way out.
    bool wasOn = false;
    {
        QSqlQuery q(db);
        // Not getting a row counts as a failure too, since the step must know the present setting
        // before it changes it. The error text may be empty in that case.
        if (!q.exec(QStringLiteral("PRAGMA foreign_keys")) || !q.next()) {
            const QString detail = q.lastError().text();
            return fail(err, prefix + QStringLiteral("_foreign_keys_query_failed:") + detail);
        }
        wasOn = q.value(0).toInt() != 0;
    }
    const QString updateCode = prefix + QStringLiteral("_foreign_keys_update_failed");
    // Switched off only if it was on. A connection that came in without enforcement is left that
    // way, and restore() then does nothing.
    if (wasOn && !setForeignKeys(this, false, updateCode, err))
        return false;
    // The error of switching back is dropped on purpose: by then the outcome of the step is
    // settled, and writing to err would replace the real reason for a failure.
    auto restore = [&] {
        if (wasOn) {
            QString ignored;
            setForeignKeys(this, true, updateCode, &ignored);
        }
    };
    auto failRolledBack = [&](const QString& text) {
        db.rollback();
        restore();
        return fail(err, text);
    };

    if (!db.transaction()) {
        // No transaction was opened, so there is nothing to roll back. The text is read before
        // restore() runs another statement on the connection.
        const QString detail = db.lastError().text();
        restore();
        return fail(err, prefix + QStringLiteral("_begin_failed:") + detail);
    }
    for (const QString& sql : taskFileAndLibraryRebuild()) {
        QString failure;
        {
            QSqlQuery q(db);
            if (q.exec(sql))
                continue;
            failure = q.lastError().text();
        }
        return failRolledBack(prefix + QStringLiteral("_failed:") + failure);
    }
    QString versionErr;
    // The message goes to a local string, and failRolledBack writes it to err once the rollback
    // and the restore are done.
    if (!recordSchemaVersion(this, 71, &versionErr))
        return failRolledBack(versionErr);
    QString detail;
    // With enforcement off, SQLite accepted the drops and renames without looking at references,
    // so they are checked here while everything can still be undone. A row in a referring table
    // whose file_pk is 12, with no task_file of id 12, has to stop the step rather than be
    // committed. A check that could not run is treated like a violation, under its own error code.
    switch (checkForeignKeys(db, &detail)) {
    case ForeignKeyCheck::Failed:
        return failRolledBack(prefix + QStringLiteral("_foreign_key_check_failed:") + detail);
    case ForeignKeyCheck::Violation:
        return failRolledBack(prefix + QStringLiteral("_foreign_key_violation:") + detail);
    case ForeignKeyCheck::Clean:
        break;
    }
    if (!db.commit()) {
        // Saved first, since both the rollback and the restore use the connection afterwards.
        const QString failure = db.lastError().text();
        db.rollback();
        restore();
        return fail(err, prefix + QStringLiteral("_commit_failed:") + failure);
    }
    // Comes after the commit, because the switch would have no effect while the transaction is
    // open.
    restore();
    return true;
}
