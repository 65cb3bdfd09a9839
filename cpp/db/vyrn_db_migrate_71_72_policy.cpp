// The policy and reference backfill of step 71 to 72: a storage policy per tenant, the retention settings copied
// onto tasks and files with the expiry times they imply, legal holds and expiry of approval attachments, a
// validity for open task shares, the content references that say why each content object is kept, which user
// sees which task, and the retention rules that had already run out at migration time.
#include "db/vyrn_db_migrate.h"

namespace {

// A task that is missing, or whose approval is "approved" or unset, counts as approved.
#define TASK_APPROVED(taskPk) \
    "COALESCE((SELECT COALESCE(ta.approval_status, 'approved') FROM task ta WHERE ta.id = " taskPk "), 'approved') = 'approved'"

// Latest status of the request of an approval material (`approval_material` row in scope), empty when none.
#define LATEST_REQUEST(column, fallback)                                                                        \
    "COALESCE((SELECT r." column " FROM approval_request r WHERE r.request_id = approval_material.request_id " \
    "ORDER BY r.id DESC LIMIT 1), " fallback ")"

// One column of the best audit retention policy of an approval material.
#define BEST_RETENTION(column)                                                                                    \
    "(SELECT p." column " FROM audit_retention_policy p WHERE p.corp_id = approval_material.corp_id "            \
    "AND (p.tenant_id = approval_material.tenant_id OR p.tenant_id IS NULL) "                                      \
    "AND p.category IN ('approval_material','approval','audit') AND p.severity = '*' "                            \
    "AND p.sensitivity_level = '*' ORDER BY CASE p.category WHEN 'approval_material' THEN 0 WHEN 'approval' THEN 1 " \
    "ELSE 2 END, CASE WHEN p.tenant_id IS NULL THEN 1 ELSE 0 END, p.updated_at DESC, p.id DESC LIMIT 1)"

// Fourteen target columns that every select placed after this macro has to match in number and
// order, since SQLite pairs them by position and not by name. The trailing space keeps the joined
// text valid, because the SELECT literal follows directly. With OR IGNORE, a row that breaks a
// uniqueness or NOT NULL constraint is dropped without an error and the existing row stays as it
// was, so a source row can end up with no new reference. The selects start each reference_id with
// a prefix such as 'task-sender:' or 'library:', which keeps equal row ids from different tables
// apart.
#define REFERENCE_COLUMNS                                                                                   \
    "INSERT OR IGNORE INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "         \
    "reference_type, reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, expires_at, " \
    "policy_snapshot_json) "

// Expects the alias p for file_outbound_policy. The COALESCE matters: with a NULL approval_status,
// NOT IN would yield NULL and the surrounding CASE would fall to its ELSE 0, whereas the empty
// string makes such a share count as live. A status like 'pending' counts as live too. The end
// date is not tested here; it travels separately as expires_at. The test sits in a CASE and not in
// a WHERE, so a revoked or rejected share still gets a reference row, only with active = 0.
#define SHARE_LIVE \
    "(p.revoked_at IS NULL AND COALESCE(p.approval_status, '') NOT IN ('rejected','canceled','cancelled'))"
// Also needs the alias p. The validUntil written here is the same value that goes into expires_at,
// read after statement 6 has filled missing end dates of unrevoked task shares. Library shares are
// left out of that fill, so one without an end date has JSON null here and NULL in expires_at.
#define SHARE_SNAPSHOT \
    "json_object('policyId', p.policy_id, 'permissionMode', p.permission_mode, 'validUntil', p.valid_until)"
// Needs r to be the project_workspace_resource row. The resourceId is that row's own id and not a
// file id, so several references made from one task resource, one per matching file, carry the
// same snapshot. The resourceType tells whether the task branch or the 'libraryFile' branch of
// statement 20 produced the row.
#define WORKSPACE_SNAPSHOT \
    "json_object('workspaceId', r.workspace_id, 'resourceId', r.id, 'resourceType', r.resource_type)"

// A recipient row names a user of this node only when its node is the task's own node: a peer node's addressee
// of the same name is another person.
#define LOCAL_RECIPIENT "tr.dst_node = t.local_node"

// The order matters, because later statements read what earlier ones wrote. Policy days pass from
// tenant to task to file in 0, 1 and 2. The expiry times set by 2 and 3 are copied into references
// by 7 and 8, a hold set by 4 makes 5 clear the expiry, and 11 then copies both. The error code
// written by 16 is what 17 and 18 look for, and 17 has to precede 18, since 18 changes the
// approval status that 17 selects on. Because 19 follows 15 and 18, shares of tasks cancelled
// there get inactive references.
const char* const kStatements[] = {
    // 0 tenant storage policies (now, now)
    "INSERT OR IGNORE INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, incomplete_upload_days, "
    "pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, created_at, updated_at) "
    "SELECT tc.corp_id, tc.id, %QUOTA%, 1, 7, 7, 7, ?, ? FROM tenant_corp tc ORDER BY tc.id",
    // 1 task snapshot (now)
    "UPDATE task SET "
    "incomplete_upload_days = COALESCE((SELECT p.incomplete_upload_days FROM tenant_storage_policy p "
    "WHERE p.tenant_id = task.tenant_id), 1), "
    "pending_approval_file_days = COALESCE((SELECT p.pending_approval_file_days FROM tenant_storage_policy p "
    "WHERE p.tenant_id = task.tenant_id), 7), "
    "completed_file_days = COALESCE((SELECT p.completed_file_days FROM tenant_storage_policy p "
    "WHERE p.tenant_id = task.tenant_id), 7), "
    "cross_node_capacity_wait_days = COALESCE((SELECT p.cross_node_capacity_wait_days FROM tenant_storage_policy p "
    "WHERE p.tenant_id = task.tenant_id), 7), "
    "retention_snapshot_at = COALESCE(retention_snapshot_at, ?)",
    // 2 task file snapshot and lifetime (now, now, now); the right-hand sides read the row as it was.
    "UPDATE task_file SET "
    "incomplete_upload_days = COALESCE((SELECT t.incomplete_upload_days FROM task t WHERE t.id = task_file.task_pk), 1), "
    "pending_approval_file_days = COALESCE((SELECT t.pending_approval_file_days FROM task t "
    "WHERE t.id = task_file.task_pk), 7), "
    "completed_file_days = COALESCE((SELECT t.completed_file_days FROM task t WHERE t.id = task_file.task_pk), 7), "
    "retention_snapshot_at = COALESCE(retention_snapshot_at, ?), "
    "last_chunk_activity_at = COALESCE(last_chunk_activity_at, updated_at, created_at), "
    "first_downloadable_at = CASE WHEN status = 'F' AND " TASK_APPROVED("task_file.task_pk") " "
    "THEN COALESCE(first_downloadable_at, ?) ELSE first_downloadable_at END, "
    "expires_at = CASE WHEN status = 'F' AND " TASK_APPROVED("task_file.task_pk") " "
    "THEN COALESCE(expires_at, ? + 604800) "
    "WHEN (SELECT t.approval_status FROM task t WHERE t.id = task_file.task_pk) IN ('awaiting_files','pending') "
    "THEN COALESCE(expires_at, created_at + pending_approval_file_days * 86400) ELSE expires_at END",
    // 3 recipient lifetime (now, now)
    "UPDATE task_recipient SET first_downloadable_at = COALESCE(first_downloadable_at, ?), "
    "file_expires_at = COALESCE(file_expires_at, ? + 604800) "
    "WHERE EXISTS (SELECT 1 FROM task t WHERE t.id = task_recipient.task_pk "
    "AND COALESCE(t.approval_status, 'approved') = 'approved' "
    "AND EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk = t.id AND tf.status = 'F') "
    "AND (task_recipient.dst_node = t.local_node OR t.xfer_ack_at IS NOT NULL))",
    // 4 legal holds
    "UPDATE approval_material SET legal_hold = 1, material_expires_at = NULL "
    "WHERE material_kind = 'attachment' AND " LATEST_REQUEST("status", "''") " = 'approved' "
    "AND " BEST_RETENTION("legal_hold") " = 1",
    // 5 attachment expiry
    "UPDATE approval_material SET "
    "original_size = CASE WHEN original_size > 0 THEN original_size ELSE size END, "
    "material_expires_at = CASE WHEN legal_hold = 1 THEN NULL "
    "WHEN " LATEST_REQUEST("status", "''") " IN ('rejected','cancelled','canceled') THEN created_at + 604800 "
    "WHEN " LATEST_REQUEST("status", "''") " = 'approved' THEN " LATEST_REQUEST("updated_at", "created_at") " + "
    "COALESCE(" BEST_RETENTION("retention_days") ", 365) * 86400 "
    "WHEN " LATEST_REQUEST("status", "''") " IN ('pending','awaiting','processing') THEN created_at + "
    "COALESCE((SELECT s.pending_approval_file_days FROM tenant_storage_policy s "
    "WHERE s.tenant_id = approval_material.tenant_id), 7) * 86400 "
    "ELSE material_expires_at END "
    "WHERE material_kind = 'attachment'",
    // 6 share validity (now + 7 days)
    "UPDATE file_outbound_policy SET valid_until = ? "
    "WHERE valid_until IS NULL AND task_id <> '__library__' AND revoked_at IS NULL",
    // 7 sender references
    REFERENCE_COLUMNS
    "SELECT 'task-sender:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, 'sender', "
    "t.task_id || ':' || tf.file_id, t.creator_user_id, t.id, tf.id, CASE WHEN t.status = 'C' THEN 0 ELSE 1 END, "
    "tf.created_at, tf.updated_at, tf.expires_at, json_object('incompleteUploadDays', tf.incomplete_upload_days, "
    "'pendingApprovalFileDays', tf.pending_approval_file_days, 'completedFileDays', tf.completed_file_days) "
    "FROM task_file tf JOIN task t ON t.id = tf.task_pk WHERE tf.content_object_id IS NOT NULL ORDER BY tf.id",
    // 8 receiver references
    REFERENCE_COLUMNS
    "SELECT 'task-receiver:' || tf.id || ':' || au.id, tf.content_object_id, t.corp_id, t.tenant_id, 'receiver', "
    "t.task_id || ':' || tf.file_id || ':' || au.id, au.id, t.id, tf.id, "
    "CASE WHEN t.status = 'C' OR COALESCE(t.approval_status, 'approved') <> 'approved' THEN 0 ELSE 1 END, "
    "tr.created_at, tf.updated_at, tr.file_expires_at, json_object('completedFileDays', tf.completed_file_days) "
    "FROM task_file tf JOIN task t ON t.id = tf.task_pk JOIN task_recipient tr ON tr.task_pk = t.id "
    "JOIN app_user au ON au.tenant_id = tr.tenant_id AND au.username = tr.username "
    "WHERE tf.content_object_id IS NOT NULL AND " LOCAL_RECIPIENT " ORDER BY tf.id, au.id",
    // 9 library references
    REFERENCE_COLUMNS
    "SELECT 'library:' || fl.id, fl.content_object_id, fl.corp_id, fl.tenant_id, 'library', fl.file_id, "
    "fl.owner_user_id, NULL, NULL, CASE WHEN fl.status = 'ready' THEN 1 ELSE 0 END, fl.created_at, fl.updated_at, "
    "NULL, '{}' FROM file_library fl WHERE fl.content_object_id IS NOT NULL ORDER BY fl.id",
    // 10 archive references
    REFERENCE_COLUMNS
    "SELECT 'archive:' || ar.id, tf.content_object_id, ar.corp_id, ar.tenant_id, 'archive', ar.archive_id, NULL, "
    "NULL, NULL, CASE WHEN ar.status = 'success' THEN 1 ELSE 0 END, ar.created_at, ar.updated_at, NULL, "
    "json_object('retention', 'permanent') "
    "FROM file_archive_record ar JOIN task_file tf ON tf.id = ar.file_pk WHERE tf.content_object_id IS NOT NULL "
    "ORDER BY ar.id",
    // 11 approval references
    REFERENCE_COLUMNS
    "SELECT 'approval:' || am.id, co.id, am.corp_id, am.tenant_id, 'approval', am.material_id, am.created_by, NULL, "
    "NULL, CASE WHEN am.content_b64 IS NULL THEN 0 ELSE 1 END, am.created_at, am.updated_at, am.material_expires_at, "
    "json_object('legalHold', am.legal_hold) "
    "FROM approval_material am JOIN content_object co ON co.tenant_id = am.tenant_id "
    "AND co.origin_kind = 'approval_material' AND co.origin_key = CAST(am.id AS TEXT) "
    "WHERE am.material_kind = 'attachment' ORDER BY am.id",
    // 12 sender visibility
    "INSERT OR IGNORE INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, visible, created_at, "
    "updated_at) SELECT t.corp_id, t.tenant_id, t.id, t.creator_user_id, 'sender', 1, t.created_at, t.updated_at "
    "FROM task t WHERE t.tenant_id IS NOT NULL ORDER BY t.id",
    // 13 receiver visibility
    "INSERT OR IGNORE INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, visible, created_at, "
    "updated_at) SELECT t.corp_id, t.tenant_id, t.id, au.id, 'receiver', 1, tr.created_at, t.updated_at "
    "FROM task t JOIN task_recipient tr ON tr.task_pk = t.id "
    "JOIN app_user au ON au.tenant_id = tr.tenant_id AND au.username = tr.username "
    "WHERE t.tenant_id IS NOT NULL AND " LOCAL_RECIPIENT " ORDER BY t.id, au.id",
    // 14 idle uploads expire (now, now)
    "UPDATE task_file SET status = 'C', error_code = 'upload_retention_expired', updated_at = ? "
    "WHERE status IN ('W','R') AND chunk_fin_cnt < chunk_cnt "
    "AND COALESCE(last_chunk_activity_at, updated_at, created_at) <= ? - incomplete_upload_days * 86400",
    // 15 their tasks end (now, now)
    "UPDATE task SET status = 'C', cancelled_at = COALESCE(cancelled_at, ?), "
    "error_code = COALESCE(error_code, 'upload_retention_expired'), updated_at = ? "
    "WHERE status IN ('W','R') AND EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk = task.id) "
    "AND NOT EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk = task.id AND tf.status NOT IN ('C','E'))",
    // 16 files waiting too long for approval expire (now, now)
    "UPDATE task_file SET status = 'C', error_code = 'pending_approval_retention_expired', updated_at = ? "
    "WHERE expires_at <= ? AND (SELECT t.approval_status FROM task t WHERE t.id = task_file.task_pk) "
    "IN ('awaiting_files','pending')",
    // 17 their approval requests are cancelled (now)
    "UPDATE approval_request SET status = 'canceled', updated_at = ? "
    "WHERE status = 'pending' AND request_id IN (SELECT t.approval_request_id FROM task t "
    "WHERE t.approval_status IN ('awaiting_files','pending') AND EXISTS (SELECT 1 FROM task_file tf "
    "WHERE tf.task_pk = t.id AND tf.error_code = 'pending_approval_retention_expired'))",
    // 18 their tasks are cancelled (now, now)
    "UPDATE task SET status = 'C', approval_status = 'canceled', cancelled_at = COALESCE(cancelled_at, ?), "
    "error_code = 'pending_approval_retention_expired', updated_at = ? "
    "WHERE approval_status IN ('awaiting_files','pending') AND EXISTS (SELECT 1 FROM task_file tf "
    "WHERE tf.task_pk = task.id AND tf.error_code = 'pending_approval_retention_expired')",
    // 19 share references
    REFERENCE_COLUMNS
    "SELECT 'share-task:' || p.id || ':' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, 'share', "
    "p.policy_id || ':' || tf.file_id, p.created_by, t.id, tf.id, "
    "CASE WHEN " SHARE_LIVE " AND t.status <> 'C' AND t.cancelled_at IS NULL THEN 1 ELSE 0 END, "
    "p.created_at, p.updated_at, p.valid_until, " SHARE_SNAPSHOT " "
    "FROM file_outbound_policy p JOIN task t ON t.tenant_id = p.tenant_id AND t.task_id = p.task_id "
    "JOIN task_file tf ON tf.task_pk = t.id AND tf.content_object_id IS NOT NULL "
    "AND (COALESCE(p.file_id, '') = '' OR tf.file_id = p.file_id) "
    "WHERE p.task_id <> '__library__' "
    "UNION ALL "
    "SELECT 'share-library:' || p.id || ':' || fl.id, fl.content_object_id, fl.corp_id, fl.tenant_id, 'share', "
    "p.policy_id || ':' || fl.file_id, p.created_by, "
    "(SELECT x.task_pk FROM task_file x WHERE x.content_object_id = fl.content_object_id ORDER BY x.id DESC LIMIT 1), "
    "(SELECT x.id FROM task_file x WHERE x.content_object_id = fl.content_object_id ORDER BY x.id DESC LIMIT 1), "
    "CASE WHEN " SHARE_LIVE " AND fl.status <> 'deleted' THEN 1 ELSE 0 END, "
    "p.created_at, p.updated_at, p.valid_until, " SHARE_SNAPSHOT " "
    "FROM file_outbound_policy p JOIN file_library fl ON fl.tenant_id = p.tenant_id "
    "AND fl.content_object_id IS NOT NULL AND (fl.file_id = p.file_id OR (json_valid(p.recipient_scope) "
    "AND json_type(p.recipient_scope, '$.libraryFileIds') = 'array' AND EXISTS (SELECT 1 "
    "FROM json_each(p.recipient_scope, '$.libraryFileIds') j WHERE CAST(j.value AS TEXT) = fl.file_id))) "
    "WHERE p.task_id = '__library__'",
    // 20 workspace references
    REFERENCE_COLUMNS
    "SELECT 'group-task:' || r.id || ':' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, 'group', "
    "r.workspace_id || ':' || r.id || ':' || tf.file_id, r.created_by, t.id, tf.id, "
    "CASE WHEN w.status = 'active' THEN 1 ELSE 0 END, r.created_at, COALESCE(w.updated_at, r.created_at), NULL, "
    WORKSPACE_SNAPSHOT " "
    "FROM project_workspace_resource r JOIN project_workspace w ON w.tenant_id = r.tenant_id "
    "AND w.workspace_id = r.workspace_id JOIN task t ON t.tenant_id = r.tenant_id AND t.task_id = r.task_id "
    "JOIN task_file tf ON tf.task_pk = t.id AND tf.content_object_id IS NOT NULL "
    "AND (COALESCE(r.file_id, '') = '' OR tf.file_id = r.file_id) "
    "WHERE r.resource_type <> 'libraryFile' "
    "UNION ALL "
    "SELECT 'group-library:' || r.id || ':' || fl.id, fl.content_object_id, fl.corp_id, fl.tenant_id, 'group', "
    "r.workspace_id || ':' || r.id || ':' || fl.file_id, r.created_by, NULL, NULL, "
    "CASE WHEN w.status = 'active' AND fl.status <> 'deleted' THEN 1 ELSE 0 END, r.created_at, "
    "COALESCE(w.updated_at, r.created_at), NULL, " WORKSPACE_SNAPSHOT " "
    "FROM project_workspace_resource r JOIN project_workspace w ON w.tenant_id = r.tenant_id "
    "AND w.workspace_id = r.workspace_id JOIN file_library fl ON fl.tenant_id = r.tenant_id "
    "AND fl.file_id = r.file_id AND fl.content_object_id IS NOT NULL "
    "WHERE r.resource_type = 'libraryFile'",
};

} // namespace

// Builds SQL text and runs nothing. The argument is pasted into the text and not bound, so it has
// to be an SQL expression that is valid where the result is used, such as a column of the outer
// query. The inner queries use the aliases a and am, so the surrounding statement should refer to
// its tenant by another alias, as the caller does with tc.
QString tenantQuotaExpression(const QString& tenantId)
{
    // Adds the bytes of artifacts that are accounted as files and not deleted to those of approval
    // attachments whose content is still present. SUM over no rows gives NULL, and a NULL on
    // either side would make the whole sum NULL, so each COALESCE turns it into 0 for a tenant
    // that has only one kind or none. One arg call fills both %1 places, and the outer parentheses
    // let the caller multiply the sum as a unit.
    const QString used =
        QStringLiteral("((SELECT COALESCE(SUM(a.physical_size), 0) FROM content_artifact a WHERE a.tenant_id = %1 "
                       "AND a.physical_accounting = 'file' AND a.state <> 'deleted') + "
                       "(SELECT COALESCE(SUM(am.original_size), 0) FROM approval_material am WHERE am.tenant_id = %1 "
                       "AND am.material_kind = 'attachment' AND am.content_b64 IS NOT NULL))")
            .arg(tenantId);
    // Takes 120 percent of the used bytes, rounds up to a whole GiB and never goes below one GiB.
    // The + 9 and + 1073741823 turn truncating integer division into rounding up, so the sequence
    // of multiplying and dividing must stay as it is. For 2 GiB used, 2147483648 * 12 + 9 divided
    // by 10 is 2576980378; adding 1073741823 and dividing by 1073741824 gives 3, so the quota is
    // 3221225472. For 0 used the rounding gives 0 and MAX lifts it to 1073741824. With two
    // arguments, MAX is SQLite's scalar function and not the aggregate.
    return QStringLiteral("MAX(1073741824, ((%1 * 12 + 9) / 10 + 1073741823) / 1073741824 * 1073741824)").arg(used);
}

// Returns the statements in table order with their bind values, without touching the database; the
// caller has to run them in that order. The time is in seconds, as the factors of 86400 per day
// show, and the same value goes into all statements, so stamps and cutoffs agree. With now =
// 1000000 and one day for incomplete uploads, statement 14 cancels unfinished files last active at
// or before 913600.
QVector<BackfillStatement> policyReferenceBackfillStatements(qint64 now)
{
    // How many times each statement binds the step time; statement 6 binds the share validity instead.
    static const int kNowBinds[] = {2, 1, 3, 2, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 1, 2, 0, 0};
    // Stops the build when a statement is added or removed without its entry in the bind list. It
    // compares only the lengths: an entry at the wrong position, or a number that differs from the
    // count of question marks in its statement, still compiles.
    static_assert(sizeof(kNowBinds) / sizeof(kNowBinds[0]) == sizeof(kStatements) / sizeof(kStatements[0]));
    QVector<BackfillStatement> out;
    for (size_t i = 0; i < sizeof(kStatements) / sizeof(kStatements[0]); ++i) {
        BackfillStatement s;
        s.sql = QString::fromLatin1(kStatements[i]);
        // Runs on each statement, but only statement 0 contains the marker. There tc is the
        // tenant_corp row being selected, so the sums are worked out separately for each tenant.
        s.sql.replace(QLatin1String("%QUOTA%"), tenantQuotaExpression(QStringLiteral("tc.id")));
        // The share validity is seven days after the step time, so now = 1700000000 binds
        // 1700604800. The loop below does not run for a negative count, which leaves exactly this
        // one value for the statement's single placeholder.
        if (kNowBinds[i] < 0)
            s.values << now + 604800;
        // Placeholders are filled by position, but since all of them take the same time, only the
        // number of values matters here. A count of 0 leaves the list empty.
        for (int n = 0; n < kNowBinds[i]; ++n)
            s.values << now;
        out << s;
    }
    return out;
}
