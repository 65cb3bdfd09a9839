// The statements of the task lifecycle, in one place so that the query-plan checks run the very texts the
// transitions run. Positional parameters only; times inside a statement come from SQLite's clock, which stays the
// same for the whole statement.
#pragma once

#define VYRN_LC_NOW "CAST(strftime('%s','now') AS INTEGER)"
#define VYRN_LC_LIVE_TASK "status<>'C' AND cancelled_at IS NULL"

namespace lifecycle_sql {

// ---- shared steps -------------------------------------------------------------------------------------------

// ?1 file pk (NULL for none), ?2 file pk again, ?3 event type, ?4 from, ?5 to, ?6 reason, ?7 message, ?8 task pk
inline constexpr char kInsertTaskEvent[] =
    "INSERT INTO task_event(task_pk, file_pk, tenant_id, task_id, file_id, actor_type, event_type, from_state, "
    "to_state, reason_code, message, details_json, created_at) "
    "SELECT t.id, ?, t.tenant_id, t.task_id, (SELECT f.file_id FROM task_file f WHERE f.id=?), 'system', ?, ?, ?, "
    "?, ?, '{}', " VYRN_LC_NOW " FROM task t WHERE t.id=?";

inline constexpr char kTaskPkOfFile[] = "SELECT task_pk FROM task_file WHERE id=?";

// ?1 task pk
inline constexpr char kDeliveryCancel[] =
    "UPDATE object_delivery_job SET cancel_requested_at=COALESCE(cancel_requested_at, " VYRN_LC_NOW "), "
    "next_retry_at=" VYRN_LC_NOW ", updated_at=" VYRN_LC_NOW " "
    "WHERE task_pk=? AND status NOT IN ('succeeded','cancelled')";

// ?1 reason, ?2 task pk
inline constexpr char kReleaseStorageReservation[] =
    "UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
    "released_at=" VYRN_LC_NOW ", release_reason=?, updated_at=" VYRN_LC_NOW " "
    "WHERE reservation_id=(SELECT NULLIF(storage_reservation_id,'') FROM task WHERE id=?) AND state='active'";

// ?1 reason, ?2 task pk
inline constexpr char kReleaseAccountReservations[] =
    "UPDATE account_storage_reservation SET state='released', reserved_bytes=0, "
    "released_at=COALESCE(released_at, " VYRN_LC_NOW "), release_reason=COALESCE(NULLIF(release_reason,''), ?), "
    "updated_at=" VYRN_LC_NOW " WHERE task_pk=? AND state='active'";

// ?1 reason, ?2 task pk
inline constexpr char kRevokeTaskReferences[] =
    "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, " VYRN_LC_NOW "), "
    "revoke_reason=COALESCE(NULLIF(revoke_reason,''), ?), updated_at=" VYRN_LC_NOW " "
    "WHERE task_pk=? AND reference_type IN ('sender','receiver') AND active=1";

// ?1 now, ?2 reason, ?3 now, ?4 tenant, ?5 ?6 ?7 ?8 prefix. The prefix is compared as text, never as a
// pattern: an id holding '_' or '%' must not reach the references of another id. The key range beside the exact
// test (";" follows ":") lets the (tenant_id, reference_type, reference_key) index seek the prefix.
inline constexpr char kRevokeShareReferences[] =
    "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), revoke_reason=?, updated_at=? "
    "WHERE tenant_id=? AND reference_type='share' AND active=1 "
    "AND reference_key>=(? || ':') AND reference_key<(? || ';') AND substr(reference_key, 1, length(?)+1)=(? || ':')";

// ?1 now, ?2 now, ?3 tenant, ?4 ?5 ?6 ?7 prefix
inline constexpr char kRevokeWorkspaceReferences[] =
    "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
    "revoke_reason=COALESCE(NULLIF(revoke_reason,''), 'workspace_closed'), updated_at=? "
    "WHERE tenant_id=? AND reference_type='group' AND active=1 "
    "AND reference_key>=(? || ':') AND reference_key<(? || ';') AND substr(reference_key, 1, length(?)+1)=(? || ':')";

// ---- upload and finalize ------------------------------------------------------------------------------------

// ?1 task pk. The task with the count of its files in each status and its first failed file; one row per task.
inline constexpr char kTaskFileStatus[] =
    "SELECT t.status, t.cancelled_at IS NOT NULL, "
    "COUNT(CASE WHEN f.status NOT IN ('R','F','E','C') THEN 1 END), COUNT(CASE WHEN f.status='R' THEN 1 END), "
    "COUNT(CASE WHEN f.status='F' THEN 1 END), COUNT(CASE WHEN f.status='E' THEN 1 END), "
    "COUNT(CASE WHEN f.status='C' THEN 1 END), "
    "(SELECT e.id FROM task_file e WHERE e.task_pk=t.id AND e.status='E' ORDER BY e.id LIMIT 1), "
    "(SELECT e.error_code FROM task_file e WHERE e.task_pk=t.id AND e.status='E' ORDER BY e.id LIMIT 1) "
    "FROM task t LEFT JOIN task_file f ON f.task_pk=t.id WHERE t.id=? GROUP BY t.id";


inline constexpr char kChunkProtocol[] = "SELECT hash_scheme, manifest_state FROM task_file WHERE id=?";

// ?1 bitmap, ?2 count, ?3 status, ?4 file pk
inline constexpr char kChunkStore[] =
    "UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=?, status=?, last_chunk_activity_at=" VYRN_LC_NOW ", "
    "updated_at=" VYRN_LC_NOW " WHERE id=? AND status IN ('W','R')";

// ?1 task pk
inline constexpr char kTaskReady[] =
    "UPDATE task SET status='R', updated_at=" VYRN_LC_NOW " WHERE id=? AND " VYRN_LC_LIVE_TASK;

// ?1 file pk, ?2 task pk
inline constexpr char kManifestRead[] =
    "SELECT f.status, f.chunk_fin_cnt, f.chunk_cnt, f.hash_scheme, f.manifest_state, t.status, t.cancelled_at "
    "FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=? AND f.task_pk=?";

inline constexpr char kManifestFileReady[] =
    "UPDATE task_file SET status='R', updated_at=" VYRN_LC_NOW " WHERE id=? AND status='W'";

// ?1 holder node (NULL for none), ?2 holder process id (NULL for none), ?3 file pk. The lease of an earlier claim
// goes with it; a run writes its own lease in the claim's transaction (kTakeFinalizeLease).
inline constexpr char kClaimFinalize[] =
    "UPDATE task_file SET finalize_started_at=COALESCE(finalize_started_at, " VYRN_LC_NOW "), "
    "finalize_node_id=?, finalize_process_id=?, finalize_instance_id=NULL, finalize_token=NULL, "
    "finalize_expires_at=NULL, updated_at=" VYRN_LC_NOW " "
    "WHERE id=? AND status NOT IN ('F','E','C') AND finalize_started_at IS NULL "
    "AND (hash_scheme='whole-sha256-v0' OR manifest_state IN ('committed','verified')) "
    "AND EXISTS (SELECT 1 FROM task t WHERE t.id=task_file.task_pk AND t.status<>'C' AND t.cancelled_at IS NULL)";

// ---- the finalize lease -------------------------------------------------------------------------------------
// A finalize claim is a lease: the server instance that holds it, a random token that the run's writes repeat, and
// an expiry the run renews while it works. It is free when its lease has expired or the registry no longer counts
// its instance as live (marked ended, silent past the timeout, or gone from the table); a lease of this very
// instance is free only once expired. A claim with no token was taken before claims were leases: the start-up's
// rule for ended processes and the stale pass's age rule decide it.

// "t" the table or its alias. Binds: this instance's id, the instance timeout in seconds.
#define VYRN_LC_FINALIZE_LEASE_FREE(t)                                                                             \
    "(" t ".finalize_expires_at<=" VYRN_LC_NOW " OR (" t ".finalize_instance_id<>? AND NOT EXISTS (SELECT 1 "     \
    "FROM server_instance si WHERE si.instance_id=" t ".finalize_instance_id AND si.ended_at IS NULL "             \
    "AND si.heartbeat_at>" VYRN_LC_NOW "-?)))"

// ?1 instance id, ?2 token, ?3 lease seconds, ?4 file pk. In the claim's transaction, right after kClaimFinalize.
inline constexpr char kTakeFinalizeLease[] =
    "UPDATE task_file SET finalize_instance_id=?, finalize_token=?, finalize_expires_at=" VYRN_LC_NOW "+? "
    "WHERE id=? AND finalize_started_at IS NOT NULL AND finalize_token IS NULL";

// ?1 lease seconds, ?2 file pk, ?3 token. No row: the lease is another's now.
inline constexpr char kRenewFinalizeLease[] =
    "UPDATE task_file SET finalize_expires_at=" VYRN_LC_NOW "+? "
    "WHERE id=? AND finalize_token=? AND finalize_started_at IS NOT NULL";

// ?1 file pk, ?2 token. A row while the run still holds its lease.
inline constexpr char kFinalizeLeaseHeld[] =
    "SELECT 1 FROM task_file WHERE id=? AND finalize_token=? AND finalize_started_at IS NOT NULL";

// ?1 file pk, ?2 token. A run that ends with the file still unfinished and claimed (its release refused, or stopped
// at an interruption point) ends its lease now instead of at its expiry: the claim is no run's any more.
inline constexpr char kEndFinalizeLease[] =
    "UPDATE task_file SET finalize_expires_at=" VYRN_LC_NOW " "
    "WHERE id=? AND finalize_token=? AND status='R' AND finished_at IS NULL";

// ?1 instance id, ?2 token, ?3 lease seconds, ?4 file pk, ?5 this instance's id, ?6 instance timeout. A take-over:
// the claim passes to the caller in one statement, so that of two servers that found it free one alone goes on to
// clean up after its ended run. A claim without a token is one the caller has judged ended by the older rules.
inline constexpr char kTakeOverFinalizeLease[] =
    "UPDATE task_file SET finalize_instance_id=?, finalize_token=?, finalize_expires_at=" VYRN_LC_NOW "+?, "
    "updated_at=" VYRN_LC_NOW " WHERE id=? AND finalize_started_at IS NOT NULL AND finished_at IS NULL "
    "AND (finalize_token IS NULL OR " VYRN_LC_FINALIZE_LEASE_FREE("task_file") ")";

// ?1 file pk, ?2 the holder's token (NULL for a claim without one). Only while the file is ready and unfinished,
// and only by the lease's holder.
inline constexpr char kReleaseFinalizeClaim[] =
    "UPDATE task_file SET finalize_started_at=NULL, finalize_node_id=NULL, finalize_process_id=NULL, "
    "finalize_instance_id=NULL, finalize_token=NULL, finalize_expires_at=NULL, updated_at=" VYRN_LC_NOW " "
    "WHERE id=? AND status='R' AND finished_at IS NULL AND finalize_token IS NOT DISTINCT FROM ?";

// Only a file still on its way: a file that failed meanwhile stays failed until its task is retried.
inline constexpr char kCryptoStarted[] =
    "UPDATE task_file SET stage='E', status='R', updated_at=" VYRN_LC_NOW " WHERE id=? AND status IN ('W','R')";

// ?1 stage, ?2 sha256, ?3 file pk. Only a file that is being finalized (R) of a live task: a cancel that lands
// while the file is encrypted must not be turned back into a finished file.
inline constexpr char kFileFinalized[] =
    "UPDATE task_file SET stage=?, status='F', sha256_server=?, updated_at=" VYRN_LC_NOW ", "
    "finished_at=" VYRN_LC_NOW " WHERE id=? AND status='R' "
    "AND EXISTS (SELECT 1 FROM task t WHERE t.id=task_file.task_pk AND t.status<>'C' AND t.cancelled_at IS NULL)";

inline constexpr char kAllFinalizedAwaitApproval[] =
    "UPDATE task SET stage='U', status='W', updated_at=" VYRN_LC_NOW " WHERE id=? AND " VYRN_LC_LIVE_TASK;
inline constexpr char kAllFinalizedRejected[] =
    "UPDATE task SET status='C', cancelled_at=" VYRN_LC_NOW ", updated_at=" VYRN_LC_NOW
    " WHERE id=? AND status<>'C'";
inline constexpr char kAllFinalizedObjectStorage[] =
    "UPDATE task SET stage='O', status='W', finished_at=NULL, updated_at=" VYRN_LC_NOW
    " WHERE id=? AND " VYRN_LC_LIVE_TASK;
inline constexpr char kAllFinalizedReceived[] =
    "UPDATE task SET stage='X', status='F', finished_at=" VYRN_LC_NOW ", updated_at=" VYRN_LC_NOW
    " WHERE id=? AND " VYRN_LC_LIVE_TASK;
// ?1 stage, ?2 task pk
inline constexpr char kAllFinalizedLocal[] =
    "UPDATE task SET stage=?, status='F', finished_at=" VYRN_LC_NOW ", updated_at=" VYRN_LC_NOW
    " WHERE id=? AND " VYRN_LC_LIVE_TASK;
inline constexpr char kAllFinalizedToTransfer[] =
    "UPDATE task SET stage='X', status='W', xfer_req_at=NULL, updated_at=" VYRN_LC_NOW
    " WHERE id=? AND " VYRN_LC_LIVE_TASK;

// ?1 code, ?2 file pk
inline constexpr char kFileError[] =
    "UPDATE task_file SET status='E', error_code=?, updated_at=" VYRN_LC_NOW " WHERE id=? AND status<>'C'";
// ?1 code, ?2 task pk
inline constexpr char kTaskError[] =
    "UPDATE task SET status='E', error_code=?, updated_at=" VYRN_LC_NOW " WHERE id=? AND " VYRN_LC_LIVE_TASK;

// ---- transfer -----------------------------------------------------------------------------------------------

#define VYRN_LC_CLEAR_STORAGE_WAIT                                                                                 \
    "storage_block_code=NULL, storage_block_volume_role=NULL, storage_required_bytes=NULL, "                      \
    "storage_available_bytes=NULL, storage_first_blocked_at=NULL, storage_last_checked_at=NULL, "                 \
    "storage_next_retry_at=NULL, storage_wait_deadline_at=NULL, storage_wait_attempt=0"

inline constexpr char kXferRequestAccepted[] =
    "UPDATE task SET status='R', xfer_req_at=" VYRN_LC_NOW ", retry_count=0, next_retry_at=NULL, "
    VYRN_LC_CLEAR_STORAGE_WAIT ", error_code=NULL, updated_at=" VYRN_LC_NOW
    " WHERE id=? AND " VYRN_LC_LIVE_TASK " AND status<>'F'";

// The peer holds the files: whatever the attempts before met (a timeout, a wait for the peer or for room) is over.
inline constexpr char kXferAcknowledged[] =
    "UPDATE task SET status='F', xfer_ack_at=" VYRN_LC_NOW ", retry_count=0, next_retry_at=NULL, "
    VYRN_LC_CLEAR_STORAGE_WAIT ", error_code=NULL, updated_at=" VYRN_LC_NOW " WHERE id=? AND " VYRN_LC_LIVE_TASK;

inline constexpr char kReceiveAcknowledged[] =
    "UPDATE task SET xfer_ack_at=" VYRN_LC_NOW ", retry_count=0, next_retry_at=NULL, error_code=NULL, "
    "updated_at=" VYRN_LC_NOW " WHERE id=? AND status='F'";

// ?1 next retry, ?2 code, ?3 max retries, ?4 task pk. The right-hand sides see the row's old values.
inline constexpr char kScheduleXferRetry[] =
    "UPDATE task SET retry_count=retry_count+1, next_retry_at=?, error_code=substr(?, 1, 128), "
    "status=CASE WHEN status='F' THEN 'F' WHEN retry_count+1>=? THEN 'E' ELSE 'W' END, "
    "updated_at=" VYRN_LC_NOW " WHERE id=? AND " VYRN_LC_LIVE_TASK;

inline constexpr char kTaskStatus[] = "SELECT status FROM task WHERE id=?";

inline constexpr char kClearXferRetry[] =
    "UPDATE task SET status='R', retry_count=0, next_retry_at=NULL, " VYRN_LC_CLEAR_STORAGE_WAIT
    ", error_code=NULL, updated_at=" VYRN_LC_NOW " WHERE id=? AND " VYRN_LC_LIVE_TASK " AND status<>'F'";

// ?1 code, ?2 task pk
inline constexpr char kDeliveryFailed[] =
    "UPDATE task SET status='E', error_code=substr(?, 1, 128), next_retry_at=NULL, updated_at=" VYRN_LC_NOW
    " WHERE id=? AND " VYRN_LC_LIVE_TASK;

// ---- approval outcomes (times from the caller) --------------------------------------------------------------

// ?1 now (finished_at), ?2 now (activated_at), ?3 now (updated_at), ?4 task pk
inline constexpr char kActivateReceived[] =
    "UPDATE task SET stage='X', status='F', finished_at=COALESCE(finished_at, ?), "
    "activated_at=COALESCE(activated_at, ?), updated_at=? WHERE id=? AND " VYRN_LC_LIVE_TASK;
// ?1 now (activated_at), ?2 now (updated_at), ?3 task pk
inline constexpr char kActivateObjectStorage[] =
    "UPDATE task SET stage='O', status='W', finished_at=NULL, activated_at=COALESCE(activated_at, ?), "
    "updated_at=? WHERE id=? AND " VYRN_LC_LIVE_TASK;
// ?1 stage, ?2 now (finished_at), ?3 now (activated_at), ?4 now (updated_at), ?5 task pk
inline constexpr char kActivateLocal[] =
    "UPDATE task SET stage=?, status='F', finished_at=COALESCE(finished_at, ?), "
    "activated_at=COALESCE(activated_at, ?), updated_at=? WHERE id=? AND " VYRN_LC_LIVE_TASK;
// ?1 now (activated_at), ?2 now (updated_at), ?3 task pk
inline constexpr char kActivateToTransfer[] =
    "UPDATE task SET stage='X', status='W', xfer_req_at=NULL, activated_at=COALESCE(activated_at, ?), "
    "updated_at=? WHERE id=? AND " VYRN_LC_LIVE_TASK;

// ?1 now, ?2 task pk
inline constexpr char kFilesCancelNotCancelled[] =
    "UPDATE task_file SET status='C', updated_at=? WHERE task_pk=? AND status<>'C'";
// ?1 now (rejected_at), ?2 now (cancelled_at), ?3 now (updated_at), ?4 task pk
inline constexpr char kRejectTask[] =
    "UPDATE task SET approval_status='rejected', rejected_at=?, status='C', cancelled_at=COALESCE(cancelled_at, ?), "
    "updated_at=? WHERE id=? AND status<>'C'";
// ?1 now (cancelled_at), ?2 now (updated_at), ?3 task pk
inline constexpr char kCancelApprovalTask[] =
    "UPDATE task SET approval_status='canceled', cancelled_at=COALESCE(cancelled_at, ?), status='C', "
    "updated_at=? WHERE id=? AND status<>'C'";
inline constexpr char kApprovalFailureCancel[] =
    "UPDATE task SET status='C', approval_status='rejected', rejected_at=" VYRN_LC_NOW ", cancelled_at=" VYRN_LC_NOW
    ", updated_at=" VYRN_LC_NOW " WHERE id=? AND status<>'C'";

// ---- cancel, delete, retry ----------------------------------------------------------------------------------

inline constexpr char kCancelTask[] =
    "UPDATE task SET status='C', cancelled_at=" VYRN_LC_NOW ", updated_at=" VYRN_LC_NOW
    " WHERE id=? AND status IN ('W','R','E')";
inline constexpr char kCancelFiles[] =
    "UPDATE task_file SET status='C', updated_at=" VYRN_LC_NOW " WHERE task_pk=? AND status IN ('W','R','E')";

inline constexpr char kDeleteTask[] =
    "UPDATE task SET status='C', cancelled_at=COALESCE(cancelled_at, " VYRN_LC_NOW "), updated_at=" VYRN_LC_NOW
    " WHERE id=?";
inline constexpr char kDeleteFiles[] =
    "UPDATE task_file SET status='C', updated_at=" VYRN_LC_NOW " WHERE task_pk=? AND status<>'F'";

// ?1 task pk, ?2 expiry, ?3 reservation id, ?4 owner key, ?5 task pk, ?6 reservation id, ?7 owner key.
// Attaches only a reservation whose every row is still the pending one under that owner key.
inline constexpr char kRetryAttachReservation[] =
    "UPDATE storage_reservation SET owner_type='task', owner_key=(SELECT task_id FROM task WHERE id=?), "
    "expires_at=?, updated_at=" VYRN_LC_NOW " "
    "WHERE reservation_id=? AND owner_type='retry_pending' AND owner_key=? AND state='active' "
    "AND EXISTS (SELECT 1 FROM task WHERE id=?) "
    "AND NOT EXISTS (SELECT 1 FROM storage_reservation o WHERE o.reservation_id=? "
    "AND (o.owner_type<>'retry_pending' OR o.owner_key<>? OR o.state<>'active'))";

// ?1 task pk, ?2 new reservation id. The reservation a retry replaces would otherwise stay active with no task
// pointing at it.
inline constexpr char kRetryReleaseReplaced[] =
    "UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
    "released_at=" VYRN_LC_NOW ", release_reason='task_retry_replaced', updated_at=" VYRN_LC_NOW " "
    "WHERE reservation_id=(SELECT NULLIF(storage_reservation_id,'') FROM task WHERE id=?) "
    "AND reservation_id<>? AND state='active'";

// ?1 new id, ?2 new id, ?3 task pk, ?4 expected id, ?5 expected id (empty ids may arrive as NULL)
inline constexpr char kRetryTask[] =
    "UPDATE task SET status='W', retry_count=0, next_retry_at=NULL, error_code=NULL, "
    "storage_reservation_id=CASE WHEN COALESCE(?,'')<>'' THEN ? ELSE storage_reservation_id END, "
    "updated_at=" VYRN_LC_NOW " "
    "WHERE id=? AND status='E' AND (COALESCE(?,'')='' OR COALESCE(storage_reservation_id,'')=?)";

inline constexpr char kRetryFiles[] =
    "UPDATE task_file SET status=CASE WHEN chunk_cnt>0 AND chunk_fin_cnt>=chunk_cnt THEN 'R' ELSE 'W' END, "
    "error_code=NULL, finalize_started_at=NULL, finalize_instance_id=NULL, finalize_token=NULL, "
    "finalize_expires_at=NULL, updated_at=" VYRN_LC_NOW " WHERE task_pk=? AND status='E'";

// ---- extract policies (times from the caller) ---------------------------------------------------------------

// ?1 now (approved_at), ?2 now (updated_at), ?3 tenant, ?4 policy id
inline constexpr char kExtractActivate[] =
    "UPDATE file_outbound_policy SET approval_status='approved', approved_at=?, rejected_at=NULL, revoked_at=NULL, "
    "updated_at=? WHERE tenant_id=? AND policy_id=? AND approval_status='pending' AND revoked_at IS NULL";
// ?1 now (rejected_at), ?2 now (updated_at), ?3 tenant, ?4 policy id. A withdrawn pending policy is decided too.
inline constexpr char kExtractReject[] =
    "UPDATE file_outbound_policy SET approval_status='rejected', rejected_at=?, updated_at=? "
    "WHERE tenant_id=? AND policy_id=? AND approval_status='pending'";
// ?1 now (revoked_at), ?2 now (updated_at), ?3 tenant, ?4 policy id
inline constexpr char kExtractCancel[] =
    "UPDATE file_outbound_policy SET approval_status='canceled', revoked_at=COALESCE(revoked_at, ?), updated_at=? "
    "WHERE tenant_id=? AND policy_id=? AND approval_status='pending'";

// ---- workspaces (times from the caller) ---------------------------------------------------------------------

// ?1 tenant, ?2 workspace
inline constexpr char kWorkspaceResourceIds[] =
    "SELECT id FROM project_workspace_resource WHERE tenant_id=? AND workspace_id=? ORDER BY id";

// ?1 now (approved_at), ?2 now (updated_at), ?3 tenant, ?4 workspace
inline constexpr char kWorkspaceActivate[] =
    "UPDATE project_workspace SET status='active', approved_at=?, updated_at=? "
    "WHERE tenant_id=? AND workspace_id=? AND status='pendingApproval'";
// ?1 now, ?2 tenant, ?3 workspace
inline constexpr char kWorkspaceMembersActivate[] =
    "UPDATE project_workspace_member SET status='active', updated_at=? "
    "WHERE tenant_id=? AND workspace_id=? AND status='pending'";

// ?1 target state, ?2 now (closed_at), ?3 now (updated_at), ?4 tenant, ?5 workspace, ?6 accepted state
inline constexpr char kWorkspaceEnd[] =
    "UPDATE project_workspace SET status=?, closed_at=COALESCE(closed_at, ?), updated_at=? "
    "WHERE tenant_id=? AND workspace_id=? AND status=?";
// ?1 now, ?2 tenant, ?3 workspace. A workspace refused before it started takes its invitations with it.
inline constexpr char kWorkspaceMembersRemoveAll[] =
    "UPDATE project_workspace_member SET status='removed', updated_at=? "
    "WHERE tenant_id=? AND workspace_id=? AND status IN ('active','pending')";
// ?1 now, ?2 tenant, ?3 workspace. A closed workspace leaves open invitations as they are.
inline constexpr char kWorkspaceMembersRemoveActive[] =
    "UPDATE project_workspace_member SET status='removed', updated_at=? "
    "WHERE tenant_id=? AND workspace_id=? AND status='active'";
// ?1 now, ?2 tenant, ?3 workspace, ?4 user id
inline constexpr char kWorkspaceMemberRemove[] =
    "UPDATE project_workspace_member SET status='removed', updated_at=? "
    "WHERE tenant_id=? AND workspace_id=? AND user_id=? AND status='active'";

// ---- library file deletion (times from the caller, the event from the database clock) -----------------------

// The libraryFileIds array of a policy's recipient_scope, or NULL. A malformed scope names nothing instead of
// failing the statement (walking malformed JSON raises); CASE evaluates lazily, so the array read never sees it.
#define VYRN_LC_SCOPE_FILE_IDS(scope)                                                                              \
    "CASE WHEN {json_valid(" scope ")} THEN {json_array_at(" scope ", 'libraryFileIds')} END"

// Library shares of a tenant (one parameter) that name a file (two parameters, the same file id): by file_id or
// among libraryFileIds, whose elements are compared as text.
#define VYRN_LC_POLICY_NAMES_FILE(p)                                                                               \
    p ".tenant_id=? AND " p ".task_id='__library__' AND (" p ".file_id=? OR EXISTS (SELECT 1 "                     \
    "FROM {json_elements(" VYRN_LC_SCOPE_FILE_IDS(p ".recipient_scope") ", e)} WHERE CAST(e.value AS TEXT)=?))"

// ?1 tenant, ?2 file id
inline constexpr char kLibraryFileRead[] =
    "SELECT corp_id, status, COALESCE(content_object_id, 0) FROM file_library "
    "WHERE tenant_id=? AND file_id=? AND status<>'deleted'";

// ?1 now, ?2 tenant, ?3 file id
inline constexpr char kLibraryFileMarkDeleted[] =
    "UPDATE file_library SET status='deleted', updated_at=? WHERE tenant_id=? AND file_id=? AND status<>'deleted'";

// now (revoked_at), now (updated_at), tenant, file id, file id
inline constexpr char kLibrarySharesWithdraw[] =
    "UPDATE file_outbound_policy SET revoked_at=COALESCE(revoked_at, ?), updated_at=? "
    "WHERE revoked_at IS NULL AND " VYRN_LC_POLICY_NAMES_FILE("file_outbound_policy");

// now, now, content object, file id (library); file id, tenant, file id, file id (share); file id, tenant,
// file id (group); tenant, file id (sender and receiver). The four ways a library file holds its content: its
// own reference, the references of its shares and of its workspace resources, and those of the tasks that
// brought it into the library (looked up by the reference's task, never by walking the tenant's tasks).
inline constexpr char kLibraryReferencesRevoke[] =
    "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
    "revoke_reason=COALESCE(NULLIF(revoke_reason,''), 'library_file_deleted'), updated_at=? "
    "WHERE content_object_id=? AND active=1 AND ("
    "(reference_type='library' AND reference_key=?) "
    "OR (reference_type='share' AND reference_key IN (SELECT p.policy_id || ':' || ? FROM file_outbound_policy p "
    "WHERE " VYRN_LC_POLICY_NAMES_FILE("p") ")) "
    "OR (reference_type='group' AND reference_key IN (SELECT r.workspace_id || ':' || r.id || ':' || ? "
    "FROM project_workspace_resource r WHERE r.tenant_id=? AND r.resource_type='libraryFile' AND r.file_id=?)) "
    "OR (reference_type IN ('sender','receiver') AND EXISTS (SELECT 1 FROM task t WHERE t.id=content_reference.task_pk "
    "AND t.tenant_id=? AND t.dst_type='library' AND t.dst_address='library:' || ?)))";

// now (updated_at), content object, content object, now, content object, now. Only what nothing else still
// holds: no live reference of the object (archive references excepted) and no active lease on the object or on
// that artifact.
inline constexpr char kLibraryArtifactsRelease[] =
    "UPDATE content_artifact SET state='reclaimable', version=version+1, updated_at=? "
    "WHERE content_object_id=? AND artifact_type<>'archive' AND state IN ('staging','durable','verified') "
    "AND NOT EXISTS (SELECT 1 FROM content_reference r WHERE r.content_object_id=? AND r.active=1 "
    "AND r.reference_type<>'archive' AND (r.expires_at IS NULL OR r.expires_at>?)) "
    "AND NOT EXISTS (SELECT 1 FROM processing_lease l WHERE l.content_object_id=? AND l.state='active' "
    "AND l.expires_at>? AND (l.artifact_id IS NULL OR l.artifact_id=content_artifact.id))";

// ?1 tenant, ?2 file id
inline constexpr char kLibraryWorkspaceResourcesDelete[] =
    "DELETE FROM project_workspace_resource WHERE tenant_id=? AND resource_type='libraryFile' AND file_id=?";

// ?1 tenant, ?2 corp, ?3 file id, ?4 from state
inline constexpr char kLibraryFileEvent[] =
    "INSERT INTO file_library_event(tenant_id, corp_id, file_id, actor_type, event_type, from_state, to_state, "
    "reason_code, message, details_json, created_at) VALUES(?, ?, ?, 'system', 'file_library.deleted', ?, "
    "'deleted', 'user_delete', 'library file deleted', '{}', " VYRN_LC_NOW ")";

} // namespace lifecycle_sql
