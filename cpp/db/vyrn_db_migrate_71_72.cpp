// Schema step 71 to 72: the content ledger, per-tenant storage and retention policies and the storage-wait state of
// tasks, filled from what a version-71 database already holds. One transaction of ordered stages; every backfill
// is one set-based statement, and every value bound is the step's single reading of the clock (or that plus a
// fixed number of seconds).
#include "db/vyrn_db.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Builds the content ledger of a version-71 database in one MigrationFrame, from tables over
// columns and indexes to data. Content objects are made for task files, approval attachments and
// library files, then artifacts are recorded for the stored copies of each. The generated ids,
// such as 'legacy-cipher:' plus the file id, are what the link statements later use to find those
// artifacts again, so both sides must change together. Each stage reads rows or columns left by
// earlier ones, which fixes the order. Tasks that get no visibility row are collected on the way
// and logged after the step has finished.
struct TableColumns {
    const char* table;
    // Each entry is the text that follows ADD COLUMN. It must start with the column name and a
    // space, because the migration cuts the name out at the first space.
    std::initializer_list<const char*> definitions;
};

// Expands to three array entries, not one: the commas between the strings are part of the macro.
// The last string has none, so the user must write a comma after the macro, or the next literal
// would be glued onto the completed_file_days definition. Existing rows get 1, 7 and 7 days, and
// the CHECKs accept 1 to 7 for incomplete uploads and 1 to 30 for the other two.
#define RETENTION_DAY_COLUMNS                                                                          \
    "incomplete_upload_days INTEGER NOT NULL DEFAULT 1 CHECK(incomplete_upload_days BETWEEN 1 AND 7)", \
        "pending_approval_file_days INTEGER NOT NULL DEFAULT 7 CHECK(pending_approval_file_days BETWEEN 1 AND 30)", \
        "completed_file_days INTEGER NOT NULL DEFAULT 7 CHECK(completed_file_days BETWEEN 1 AND 30)"

// The NOT NULL columns carry a default, without which SQLite refuses to add them. The REFERENCES
// columns carry none and start as NULL, which SQLite demands when foreign keys are enforced; the
// backfill fills them afterwards. Mind the difference in deletion: an object still used by
// task_file or file_library cannot be deleted under enforcement, while approval_material and the
// artifact links are merely set to NULL.
const TableColumns kAddedColumns[] = {
    {"task",
     {RETENTION_DAY_COLUMNS,
      "cross_node_capacity_wait_days INTEGER NOT NULL DEFAULT 7 CHECK(cross_node_capacity_wait_days BETWEEN 1 AND 30)",
      "retention_snapshot_at INTEGER", "storage_block_code TEXT", "storage_block_volume_role TEXT",
      "storage_required_bytes INTEGER", "storage_available_bytes INTEGER", "storage_first_blocked_at INTEGER",
      "storage_last_checked_at INTEGER", "storage_next_retry_at INTEGER", "storage_wait_deadline_at INTEGER",
      "storage_wait_attempt INTEGER NOT NULL DEFAULT 0", "storage_reservation_id TEXT"}},
    {"task_file",
     {"content_object_id INTEGER REFERENCES content_object(id)", RETENTION_DAY_COLUMNS,
      "retention_snapshot_at INTEGER", "last_chunk_activity_at INTEGER", "first_downloadable_at INTEGER",
      "expires_at INTEGER"}},
    {"task_recipient", {"first_downloadable_at INTEGER", "file_expires_at INTEGER"}},
    {"file_library", {"content_object_id INTEGER REFERENCES content_object(id)"}},
    {"task_file_crypto", {"cipher_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL"}},
    {"prepared_file_artifact", {"content_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL"}},
    {"file_archive_record",
     {"capture_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL",
      "archive_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL"}},
    {"approval_material",
     {"content_object_id INTEGER REFERENCES content_object(id) ON DELETE SET NULL",
      "original_size INTEGER NOT NULL DEFAULT 0", "sha256 TEXT", "material_expires_at INTEGER",
      "content_cleared_at INTEGER", "content_clear_reason TEXT",
      "legal_hold INTEGER NOT NULL DEFAULT 0 CHECK(legal_hold IN (0,1))"}},
    {"maintenance_cleanup_run", {"protected_bytes INTEGER NOT NULL DEFAULT 0"}},
};

#undef RETENTION_DAY_COLUMNS

// Several of these name columns from kAddedColumns, such as storage_next_retry_at and
// content_object_id, so they can be created only after the ALTER statements.
const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_task_storage_wait ON task(status, storage_next_retry_at, storage_wait_deadline_at)",
    "CREATE INDEX IF NOT EXISTS idx_task_file_retention ON task_file(status, expires_at, last_chunk_activity_at, id)",
    "CREATE INDEX IF NOT EXISTS idx_task_file_content_object ON task_file(content_object_id)",
    "CREATE INDEX IF NOT EXISTS idx_file_library_content_object ON file_library(content_object_id)",
    // Deleting a content object looks for the attachments that point at it.
    "CREATE INDEX IF NOT EXISTS idx_approval_material_content_object ON approval_material(content_object_id)",
    "CREATE INDEX IF NOT EXISTS idx_approval_material_retention "
    "ON approval_material(material_kind, material_expires_at, content_cleared_at, legal_hold)",
};

// The storage folder of a task file (task `t`, file `tf`), to which "/chunk", "/final" and the cipher name are
// appended.
#define FILE_DIR "('task/' || t.src_node || '/tenant-' || t.tenant_id || '/' || t.task_id || '/' || tf.file_id)"
// A file's hash: the server's when not empty, else the client's when not empty.
#define FILE_HASH(a) "COALESCE(NULLIF(" a ".sha256_server, ''), NULLIF(" a ".sha256_client, ''))"
// Nineteen columns, matched by position: every SELECT that feeds this list has to yield nineteen
// values in this order, and SQLite would not notice two swapped ones. Easy to mix up are
// relative_path and external_path, where the unused one is '', and manifest_state, which comes
// before state. C14 spells out its own list because it sets physical_accounting and has no
// file_pk.
#define ARTIFACT_COLUMNS                                                                                      \
    "artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, relative_path, external_path, " \
    "volume_role, physical_size, sha256, manifest_state, state, sole_retry_source, created_at, updated_at, "     \
    "committed_at, verified_at, last_used_at"
// True for NULL, '' and text made up of spaces, tabs, line feeds and carriage returns. The
// characters are named because SQLite's one-argument TRIM removes spaces alone. A cipher path
// holding just a tab thus falls back to the file's folder plus '/cipher/final.yvok'.
#define BLANK(x) "TRIM(COALESCE(" x ", ''), ' ' || char(9) || char(10) || char(13)) = ''"
// The first content object (smallest id) of each tenant and origin key of one origin kind.
#define FIRST_OBJECT_OF(kind)                                                                                  \
    "SELECT tenant_id, origin_key, MIN(id) AS id FROM content_object WHERE origin_kind = '" kind "' "          \
    "GROUP BY tenant_id, origin_key"
// The approval material with the smallest id linked to each content object, read once per statement.
#define LINKED_MATERIAL                                                                                        \
    "WITH linked AS MATERIALIZED (SELECT content_object_id AS object, original_size, sha256 FROM approval_material " \
    "WHERE id IN (SELECT MIN(id) FROM approval_material WHERE content_object_id IS NOT NULL "                  \
    "GROUP BY content_object_id)) "

// The order is a chain. Take finished files 4 and 9 with equal tenant, file_id, size and hash: C2
// gives each an object, C3 links them, C4 points file 9 at the object of file 4, C5 deletes the
// object nobody uses now, and C6 sets a lineage key because two files share the one left.
// Artifacts come after that, or they would hang on objects C5 removes. Likewise C16 lets library
// files adopt a task file's object before C17 creates objects for those still without one.
const char* const kContentBackfill[] = {
    // C1
    "UPDATE approval_material SET original_size = size "
    "WHERE material_kind = 'attachment' AND NOT (COALESCE(original_size, 0) > 0)",
    // C2
    "INSERT OR IGNORE INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, hash_scheme, "
    "origin_kind, origin_key, lineage_key, state, created_at, updated_at) "
    "SELECT 'legacy-task-file:' || tf.id, t.corp_id, t.tenant_id, t.local_node, tf.size, "
    "COALESCE(tf.sha256_server, tf.sha256_client), COALESCE(NULLIF(tf.hash_scheme, ''), 'whole-sha256-v0'), "
    "'task_file', CAST(tf.id AS TEXT), NULL, 'active', tf.created_at, tf.updated_at "
    "FROM task_file tf JOIN task t ON t.id = tf.task_pk WHERE t.tenant_id IS NOT NULL ORDER BY tf.id",
    // C3: the first object of the file's origin. Lookups go through grouped, materialised subqueries so that
    // every statement stays one pass over its tables (a correlated lookup on an unindexed column would visit
    // the whole other table once per row). A "+" keeps the planner off the task tenant and file status
    // indexes, which on a database of few tenants would visit every task (or finished file) once per file.
    "UPDATE task_file SET content_object_id = m.id FROM task t, (" FIRST_OBJECT_OF("task_file") ") m "
    "WHERE task_file.content_object_id IS NULL AND t.id = task_file.task_pk AND m.tenant_id = t.tenant_id "
    "AND m.origin_key = CAST(task_file.id AS TEXT)",
    // C4: the candidate with the smallest id is itself a candidate of every copy, so all copies converge on it.
    "UPDATE task_file SET content_object_id = g.object FROM task t, (SELECT tenant_id, file_id, size, hash, object "
    "FROM (SELECT ct.tenant_id AS tenant_id, c.file_id AS file_id, c.size AS size, " FILE_HASH("c") " AS hash, "
    "c.content_object_id AS object, ROW_NUMBER() OVER (PARTITION BY ct.tenant_id, c.file_id, c.size, "
    FILE_HASH("c") " ORDER BY c.id) AS rn FROM task_file c JOIN task ct ON ct.id = c.task_pk "
    "WHERE c.content_object_id IS NOT NULL AND c.status = 'F') WHERE rn = 1) g "
    "WHERE +task_file.status = 'F' AND COALESCE(task_file.file_id, '') <> '' "
    "AND " FILE_HASH("task_file") " IS NOT NULL AND t.id = task_file.task_pk AND g.tenant_id = +t.tenant_id "
    "AND g.file_id = task_file.file_id AND g.size = task_file.size AND g.hash = " FILE_HASH("task_file"),
    // C5
    "DELETE FROM content_object WHERE origin_kind = 'task_file' "
    "AND NOT EXISTS (SELECT 1 FROM task_file tf WHERE tf.content_object_id = content_object.id)",
    // C6
    "UPDATE content_object SET lineage_key = 'legacy-file-id:' || tenant_id || ':' || "
    "(SELECT tf.file_id FROM task_file tf WHERE tf.content_object_id = content_object.id ORDER BY tf.id LIMIT 1) "
    "WHERE origin_kind = 'task_file' "
    "AND (SELECT COUNT(*) FROM task_file tf WHERE tf.content_object_id = content_object.id) > 1",
    // C7 chunks
    "INSERT OR IGNORE INTO content_artifact(" ARTIFACT_COLUMNS ") "
    "SELECT 'legacy-chunk:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, tf.id, 'chunk', "
    FILE_DIR " || '/chunk', '', 'data', MIN(tf.size, tf.chunk_fin_cnt * tf.chunk_size), NULL, "
    "CASE WHEN tf.status = 'F' AND tf.chunk_fin_cnt >= tf.chunk_cnt THEN 'verified' "
    "WHEN tf.status = 'C' OR t.status = 'C' THEN 'abandoned' ELSE 'building' END, "
    "CASE WHEN tf.status = 'F' AND tf.chunk_fin_cnt >= tf.chunk_cnt THEN 'reclaimable' "
    "WHEN tf.status = 'C' OR t.status = 'C' THEN 'reclaimable' ELSE 'staging' END, "
    "0, tf.created_at, tf.updated_at, CASE WHEN tf.chunk_fin_cnt >= tf.chunk_cnt THEN tf.updated_at END, NULL, "
    "tf.updated_at "
    "FROM task_file tf JOIN task t ON t.id = tf.task_pk WHERE tf.content_object_id IS NOT NULL "
    "AND (tf.chunk_fin_cnt > 0 OR tf.status IN ('C','E') OR t.status IN ('C','E')) ORDER BY tf.id",
    // C8 plain finals of files without an encryption row
    "INSERT OR IGNORE INTO content_artifact(" ARTIFACT_COLUMNS ") "
    "SELECT 'legacy-final:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, tf.id, 'final', "
    FILE_DIR " || '/final', '', 'data', tf.size, COALESCE(tf.sha256_server, tf.sha256_client), "
    "CASE WHEN " FILE_HASH("tf") " IS NOT NULL THEN 'verified' ELSE 'unknown' END, "
    "CASE WHEN " FILE_HASH("tf") " IS NOT NULL THEN 'durable' ELSE 'unknown' END, "
    "0, tf.created_at, tf.updated_at, COALESCE(tf.finished_at, t.finished_at, tf.updated_at), "
    "COALESCE(tf.finished_at, t.finished_at, tf.updated_at), COALESCE(tf.finished_at, tf.updated_at) "
    "FROM task_file tf JOIN task t ON t.id = tf.task_pk WHERE tf.content_object_id IS NOT NULL "
    "AND tf.status = 'F' AND NOT EXISTS (SELECT 1 FROM task_file_crypto c WHERE c.file_pk = tf.id) ORDER BY tf.id",
    // C9 ciphers
    "INSERT OR IGNORE INTO content_artifact(" ARTIFACT_COLUMNS ") "
    "SELECT 'legacy-cipher:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, tf.id, 'cipher', "
    "CASE WHEN " BLANK("c.cipher_rel_path") " THEN " FILE_DIR " || '/cipher/final.yvok' "
    "ELSE LTRIM(c.cipher_rel_path, '/') END, '', 'data', tf.size, NULLIF(c.cipher_sha256, ''), "
    "CASE WHEN COALESCE(c.cipher_sha256, '') <> '' THEN 'verified' ELSE 'unknown' END, "
    "CASE WHEN COALESCE(c.cipher_sha256, '') <> '' THEN 'durable' ELSE 'unknown' END, "
    "0, c.created_at, c.updated_at, c.updated_at, c.updated_at, c.updated_at "
    "FROM task_file_crypto c JOIN task_file tf ON tf.id = c.file_pk JOIN task t ON t.id = tf.task_pk "
    "WHERE tf.content_object_id IS NOT NULL ORDER BY tf.id",
    // C10 prepared downloads
    "INSERT OR IGNORE INTO content_artifact(" ARTIFACT_COLUMNS ") "
    "SELECT 'prepared:' || p.artifact_id, tf.content_object_id, p.corp_id, p.tenant_id, p.file_pk, 'prepared', "
    "LTRIM(p.relative_path, '/'), '', 'data', p.size, p.sha256, 'verified', 'reclaimable', 0, p.created_at, "
    "p.updated_at, p.created_at, p.created_at, p.last_accessed_at "
    "FROM prepared_file_artifact p JOIN task_file tf ON tf.id = p.file_pk "
    "WHERE tf.content_object_id IS NOT NULL ORDER BY p.id",
    // C11 archive copies
    "INSERT OR IGNORE INTO content_artifact(" ARTIFACT_COLUMNS ") "
    "SELECT 'archive:' || ar.id, tf.content_object_id, ar.corp_id, ar.tenant_id, ar.file_pk, 'archive', '', "
    "RTRIM(ar.archive_root, '/') || '/' || LTRIM(COALESCE(ar.archive_rel_path, ''), '/'), 'archive', "
    "ar.file_size, ar.archive_sha256, 'verified', 'verified', 0, ar.created_at, ar.updated_at, ar.archived_at, "
    "ar.archived_at, ar.updated_at "
    "FROM file_archive_record ar JOIN task_file tf ON tf.id = ar.file_pk WHERE tf.content_object_id IS NOT NULL "
    "AND ar.status = 'success' AND COALESCE(ar.archive_rel_path, '') <> '' ORDER BY ar.id",
    // C12 captures
    "INSERT OR IGNORE INTO content_artifact(" ARTIFACT_COLUMNS ") "
    "SELECT 'capture:' || ar.id, tf.content_object_id, ar.corp_id, ar.tenant_id, ar.file_pk, 'capture', '', "
    "RTRIM(ar.archive_root, '/') || '/' || LTRIM(COALESCE(ar.capture_rel_path, ''), '/'), 'archive', "
    "ar.file_size, ar.capture_sha256, "
    "CASE WHEN COALESCE(ar.capture_sha256, '') <> '' THEN 'verified' ELSE 'unknown' END, "
    "CASE WHEN ar.status = 'success' THEN 'reclaimable' ELSE 'durable' END, "
    "CASE WHEN ar.status = 'success' THEN 0 ELSE 1 END, ar.created_at, ar.updated_at, ar.captured_at, "
    "ar.captured_at, ar.updated_at "
    "FROM file_archive_record ar JOIN task_file tf ON tf.id = ar.file_pk WHERE tf.content_object_id IS NOT NULL "
    "AND COALESCE(ar.capture_rel_path, '') <> '' ORDER BY ar.id",
    // C13
    "INSERT OR IGNORE INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, hash_scheme, "
    "origin_kind, origin_key, state, created_at, updated_at) "
    "SELECT 'approval-material:' || am.id, am.corp_id, am.tenant_id, '', "
    "CASE WHEN am.original_size > 0 THEN am.original_size ELSE am.size END, am.sha256, 'whole-sha256-v0', "
    "'approval_material', CAST(am.id AS TEXT), 'active', am.created_at, am.updated_at "
    "FROM approval_material am WHERE am.material_kind = 'attachment' ORDER BY am.id",
    // C14
    "INSERT OR IGNORE INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, artifact_type, "
    "relative_path, external_path, volume_role, physical_accounting, physical_size, sha256, manifest_state, state, "
    "sole_retry_source, created_at, updated_at, committed_at, verified_at, last_used_at) "
    "SELECT 'approval-material:' || am.id, co.id, am.corp_id, am.tenant_id, 'approval_attachment', '', "
    "'sqlite:approval_material:' || am.id, 'database', 'container', 0, am.sha256, 'verified', "
    "CASE WHEN am.content_b64 IS NULL THEN 'deleted' ELSE 'verified' END, 0, am.created_at, am.updated_at, "
    "am.created_at, am.created_at, am.updated_at "
    "FROM approval_material am JOIN content_object co ON co.tenant_id = am.tenant_id "
    "AND co.origin_kind = 'approval_material' AND co.origin_key = CAST(am.id AS TEXT) "
    "WHERE am.material_kind = 'attachment' ORDER BY am.id",
    // C15
    "UPDATE approval_material SET content_object_id = m.id FROM (" FIRST_OBJECT_OF("approval_material") ") m "
    "WHERE approval_material.content_object_id IS NULL AND approval_material.material_kind = 'attachment' "
    "AND m.tenant_id = approval_material.tenant_id AND m.origin_key = CAST(approval_material.id AS TEXT)",
    // C16
    "UPDATE file_library SET content_object_id = g.object FROM (SELECT library, object FROM (SELECT fl.id AS library, "
    "tf.content_object_id AS object, ROW_NUMBER() OVER (PARTITION BY fl.id ORDER BY t.id DESC) AS rn "
    "FROM file_library fl JOIN task_file tf ON tf.file_id = fl.file_id JOIN task t ON t.id = tf.task_pk "
    "AND +t.tenant_id = fl.tenant_id WHERE fl.content_object_id IS NULL AND (fl.storage_key = " FILE_DIR
    " || '/final' OR (t.dst_type = 'library' AND t.dst_address = 'library:' || fl.file_id))) WHERE rn = 1) g "
    "WHERE g.library = file_library.id",
    // C17
    "INSERT OR IGNORE INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, hash_scheme, "
    "origin_kind, origin_key, state, created_at, updated_at) "
    "SELECT 'legacy-library-file:' || fl.id, fl.corp_id, fl.tenant_id, '', fl.size, fl.sha256, 'whole-sha256-v0', "
    "'library_file', CAST(fl.id AS TEXT), CASE WHEN fl.status = 'deleted' THEN 'reclaimable' ELSE 'active' END, "
    "fl.created_at, fl.updated_at "
    "FROM file_library fl WHERE fl.tenant_id IS NOT NULL AND fl.content_object_id IS NULL ORDER BY fl.id",
    // C18
    "UPDATE file_library SET content_object_id = m.id FROM (" FIRST_OBJECT_OF("library_file") ") m "
    "WHERE file_library.content_object_id IS NULL AND m.tenant_id = file_library.tenant_id "
    "AND m.origin_key = CAST(file_library.id AS TEXT)",
    // C19
    "INSERT OR IGNORE INTO content_artifact(" ARTIFACT_COLUMNS ") "
    "SELECT 'legacy-library-file:' || fl.id, fl.content_object_id, fl.corp_id, fl.tenant_id, NULL, 'final', "
    "fl.storage_key, '', 'data', fl.size, fl.sha256, 'unknown', 'unknown', 0, fl.created_at, fl.updated_at, "
    "fl.created_at, NULL, fl.updated_at "
    "FROM file_library fl WHERE fl.content_object_id IS NOT NULL AND fl.status = 'ready' "
    "AND COALESCE(fl.storage_key, '') <> '' AND NOT EXISTS (SELECT 1 FROM content_artifact a "
    "WHERE a.content_object_id = fl.content_object_id AND a.artifact_type IN ('final','cipher')) ORDER BY fl.id",
};

// D: later identical copies of a good final or cipher become reclaimable; the smallest good one stays.
const char kDuplicateArtifacts[] =
    "UPDATE content_artifact SET state = 'reclaimable', manifest_state = 'verified', sole_retry_source = 0, "
    "version = version + 1, updated_at = ?, committed_at = COALESCE(committed_at, ?), "
    "verified_at = COALESCE(verified_at, ?) "
    "WHERE artifact_type IN ('final','cipher') AND COALESCE(sha256, '') <> '' AND EXISTS (SELECT 1 "
    "FROM content_artifact o WHERE o.content_object_id = content_artifact.content_object_id "
    "AND o.artifact_type = content_artifact.artifact_type AND o.id < content_artifact.id "
    "AND o.physical_size = content_artifact.physical_size AND o.sha256 = content_artifact.sha256 "
    "AND o.state IN ('durable','verified') AND o.manifest_state IN ('committed','verified'))";

// L1 to L5; the last two bind the step time once each.
const char* const kArtifactLinks[] = {
    "UPDATE task_file_crypto SET cipher_artifact_id = (SELECT a.id FROM content_artifact a "
    "WHERE a.artifact_id = 'legacy-cipher:' || task_file_crypto.file_pk) WHERE cipher_artifact_id IS NULL",
    "UPDATE prepared_file_artifact SET content_artifact_id = (SELECT a.id FROM content_artifact a "
    "WHERE a.artifact_id = 'prepared:' || prepared_file_artifact.artifact_id) WHERE content_artifact_id IS NULL",
    "UPDATE file_archive_record SET "
    "capture_artifact_id = (SELECT a.id FROM content_artifact a WHERE a.artifact_id = 'capture:' || file_archive_record.id), "
    "archive_artifact_id = (SELECT a.id FROM content_artifact a WHERE a.artifact_id = 'archive:' || file_archive_record.id) "
    "WHERE capture_artifact_id IS NULL OR archive_artifact_id IS NULL",
    LINKED_MATERIAL "UPDATE content_object SET "
    "logical_size = COALESCE((SELECT l.original_size FROM linked l WHERE l.object = content_object.id), logical_size), "
    "sha256 = CASE WHEN EXISTS (SELECT 1 FROM linked l WHERE l.object = content_object.id) "
    "THEN (SELECT l.sha256 FROM linked l WHERE l.object = content_object.id) ELSE sha256 END, updated_at = ? "
    "WHERE origin_kind = 'approval_material'",
    LINKED_MATERIAL "UPDATE content_artifact SET "
    "sha256 = CASE WHEN EXISTS (SELECT 1 FROM linked l WHERE l.object = content_artifact.content_object_id) "
    "THEN (SELECT l.sha256 FROM linked l WHERE l.object = content_artifact.content_object_id) ELSE sha256 END, "
    "updated_at = ? WHERE artifact_type = 'approval_attachment' AND physical_accounting = 'container'",
};

// R: a ready prepared download over a reclaimable artifact is protected for one day.
const char kPreparedProtection[] =
    "INSERT OR IGNORE INTO processing_lease(lease_id, content_object_id, artifact_id, corp_id, tenant_id, lease_type, "
    "owner_type, owner_key, state, created_at, updated_at, heartbeat_at, expires_at) "
    "SELECT 'CLMIG' || a.id, a.content_object_id, a.id, a.corp_id, a.tenant_id, 'download', 'schema72_migration', "
    "CAST(a.id AS TEXT), 'active', ?, ?, ?, ? "
    "FROM prepared_file_artifact p JOIN content_artifact a ON a.id = p.content_artifact_id "
    "WHERE p.status = 'ready' AND a.state = 'reclaimable' ORDER BY a.id";

// A: chunks of cancelled files and of files of cancelled tasks, including those the retention expiry just ended.
const char kAbandonedChunks[] =
    "UPDATE content_artifact SET state = 'reclaimable', manifest_state = 'abandoned', sole_retry_source = 0, "
    "version = version + 1, updated_at = ? "
    "WHERE artifact_type = 'chunk' AND state <> 'deleted' AND EXISTS (SELECT 1 FROM task_file tf "
    "LEFT JOIN task t ON t.id = tf.task_pk WHERE tf.id = content_artifact.file_pk "
    "AND (tf.status = 'C' OR t.status = 'C'))";

#undef FILE_DIR
#undef FILE_HASH
#undef ARTIFACT_COLUMNS
#undef BLANK
#undef FIRST_OBJECT_OF
#undef LINKED_MATERIAL

// Tasks whose sender or receiver visibility row the backfill cannot write: the rows would break the NOT NULL
// rules of task_user_visibility (user_id, corp_id).
const char kSendersWithoutVisibility[] =
    "SELECT t.id FROM task t WHERE t.tenant_id IS NOT NULL AND (t.creator_user_id IS NULL OR t.corp_id IS NULL) "
    "ORDER BY t.id";
// DISTINCT because the result lists tasks, not recipients: a task without a corp and with three
// matching recipients appears once. Recipients count only if they sit on the task's local node and
// match an app_user of the same tenant. The user id comes from that match, so a missing corp is
// the one gap to look for here.
const char kReceiversWithoutVisibility[] =
    "SELECT DISTINCT t.id FROM task t JOIN task_recipient tr ON tr.task_pk = t.id "
    "JOIN app_user au ON au.tenant_id = tr.tenant_id AND au.username = tr.username "
    "WHERE t.tenant_id IS NOT NULL AND t.corp_id IS NULL AND tr.dst_node = t.local_node ORDER BY t.id";

// Ids listed in one report line; the count always covers every skipped task.
constexpr int kReportedTaskIds = 100;

// Expects the task id as the first value of each row, which is how both gap queries select it.
void reportVisibilityGap(const char* side, const char* why, const QVector<QVariantList>& tasks)
{
    if (tasks.isEmpty())
        return;
    QStringList ids;
    for (int i = 0; i < tasks.size() && i < kReportedTaskIds; ++i)
        ids << tasks.at(i).value(0).toString();
    // With 250 skipped tasks the line gives the count 250, the first 100 ids and then "...", so a
    // shortened list can be told from a complete one.
    if (tasks.size() > kReportedTaskIds)
        ids << QStringLiteral("...");
    // The count is cast to qint64 to match %lld on every platform. The joined string is a
    // temporary that lives until the call ends, long enough for the pointer from qUtf8Printable.
    qWarning("schema migration 71->72 skipped the %s visibility row of %lld task(s) (%s): task ids %s", side,
             qint64(tasks.size()), why, qUtf8Printable(ids.join(QLatin1Char(','))));
}

} // namespace

bool VyrnDb::migrate71To72(QString* err)
{
    // All stages below go through this frame, and a stage that fails returns before finish() is
    // reached. New work belongs between begin() and finish().
    MigrationFrame step(this, 71, err);
    if (!step.begin())
        return false;

    QString detail;
    // Comes first because the backfill writes to content_object, content_artifact and
    // processing_lease, and nothing else in this method creates them. Creating tables does not add
    // columns to those that already exist, which is left to the loop below.
    if (!applySchemaFile(&detail, true))
        return step.fail(QStringLiteral("_apply_schema_failed"), detail);

    // The column list is read once per table: a definition naming the same column twice would fail its ALTER.
    for (const TableColumns& group : kAddedColumns) {
        const QString table = QString::fromLatin1(group.table);
        QStringList existing;
        if (!readTableColumns(db, table, &existing, &detail))
            return step.fail(QStringLiteral("_column_backfill_failed"), detail);
        for (const char* d : group.definitions) {
            const QString definition = QString::fromLatin1(d);
            // "expires_at INTEGER" yields "expires_at". The comparison with the existing names is
            // case-sensitive, unlike SQLite's own, so definitions must be spelled as the database
            // has them.
            const QString name = definition.section(QLatin1Char(' '), 0, 0);
            if (existing.contains(name))
                continue;
            QString failure;
            {
                QSqlQuery q(db);
                // On success, continue leaves the inner block, which ends the query, and goes on
                // to the next definition.
                if (q.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(table, definition)))
                    continue;
                failure = q.lastError().text();
            }
            // Names the table and column as well as the database's message, for example
            // schema_migration_71_72_add_column_failed:task_file:expires_at: followed by the text.
            // All three are filled in one arg() call, so a percent sign in the message does no
            // harm.
            return step.fail(QStringLiteral("_column_backfill_failed"),
                             QStringLiteral("schema_migration_71_72_add_column_failed:%1:%2:%3")
                                 .arg(table, name, failure));
        }
    }

    for (const char* sql : kIndexes)
        if (!step.exec(QStringLiteral("_index_failed"), QString::fromLatin1(sql)))
            return false;

    // In whole seconds, as the one-day lease further down relies on. Reusing the value gives all
    // rows stamped by the step the same time, so none seems to be older than another.
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // Stops at the first failure, since later statements build on earlier ones. The chunk
    // artifacts of C7 show how sizes are derived: finished chunks times chunk size, capped at the
    // file size because the last chunk may be short. A file of 10 bytes with chunk size 4 and 3
    // finished chunks gives 12, capped to 10; with 2 finished chunks it gives 8.
    for (const char* sql : kContentBackfill)
        if (!step.exec(QStringLiteral("_content_backfill_failed"), QString::fromLatin1(sql)))
            return false;
    // Needs the shared objects from C4, since copies are compared within one object. If finals 20,
    // 21 and 22 agree in size and hash and 20 is in a good state, 21 and 22 become reclaimable and
    // 20 stays, having no good copy with a smaller id. The order in which rows are visited does
    // not matter, as 20 itself is never changed. The time is bound three times: for updated_at,
    // and as a fallback for missing commit and verification times.
    if (!step.exec(QStringLiteral("_duplicate_artifact_mark_failed"), QString::fromLatin1(kDuplicateArtifacts),
                   {now, now, now}))
        return false;
    // Runs after the artifacts exist, because the first three statements look them up by their
    // generated ids; where none was made, the link stays NULL. The bound 5 is the length of
    // kArtifactLinks and has to grow with it.
    for (int i = 0; i < 5; ++i) {
        // Only the statements at index 3 and 4 hold a placeholder, and the values must match the
        // placeholders in number. A statement inserted before them shifts this limit. These two
        // copy size and hash from the linked approval material: a missing size leaves the object's
        // own in place, while the material's hash wins even when it is NULL.
        const QVariantList values = i >= 3 ? QVariantList{now} : QVariantList{};
        if (!step.exec(QStringLiteral("_artifact_link_failed"), QString::fromLatin1(kArtifactLinks[i]), values))
            return false;
    }
    // Depends on the link stage, as the join goes through content_artifact_id. The four values are
    // the created, updated and heartbeat times and the expiry: with now at 1000, the lease ends at
    // 87400. Without it, downloads that are ready would have reclaimable artifacts and no lease
    // from this step to hold them.
    if (!step.exec(QStringLiteral("_prepared_protection_failed"), QString::fromLatin1(kPreparedProtection),
                   {now, now, now, now + 86400}))
        return false;

    // The visibility backfill inserts or ignores, so a task whose row would break a NOT NULL rule is passed over
    // without a word; which ones is read first, to be reported once the step holds.
    QVector<QVariantList> unseenSenders;
    QVector<QVariantList> unseenReceivers;
    // A failed query ends the step like any other stage. The second query is not run if the first
    // fails, so detail holds the message of the one that did.
    if (!readAllRows(db, QString::fromLatin1(kSendersWithoutVisibility), {}, &unseenSenders, &detail) ||
        !readAllRows(db, QString::fromLatin1(kReceiversWithoutVisibility), {}, &unseenReceivers, &detail))
        return step.fail(QStringLiteral("_visibility_gap_query_failed"), detail);

    const QVector<BackfillStatement> policy = policyReferenceBackfillStatements(now);
    // The index becomes part of the error code, counted from 0, so a failure in the third
    // statement is reported with _policy_reference_backfill_failed_2.
    for (int i = 0; i < policy.size(); ++i)
        if (!step.exec(QStringLiteral("_policy_reference_backfill_failed_%1").arg(i), policy[i].sql,
                       policy[i].values))
            return false;

    // Has to follow the policy statements, whose effect on task status it reads. It also overrules
    // C7: a finished file with all its chunks in a cancelled task got the manifest state
    // 'verified' there and now gets 'abandoned'. Chunks already marked abandoned match as well and
    // have their version raised by one. finish() is called only if this statement succeeded.
    if (!step.exec(QStringLiteral("_abandoned_chunk_mark_failed"), QString::fromLatin1(kAbandonedChunks), {now}) ||
        !step.finish())
        return false;
    // A sender row can lack either its user or its corp, hence the two reasons in the text. Being
    // logged after finish(), the warnings never speak of a step that failed.
    reportVisibilityGap("sender", "no creator or no corp", unseenSenders);
    reportVisibilityGap("receiver", "no corp", unseenReceivers);
    return true;
}
