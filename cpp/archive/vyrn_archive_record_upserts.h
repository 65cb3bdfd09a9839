// The upserts of a file's archive record, one per writer: the archive run's outcome and the capture of the copy.
// Plain SQL both engines take; in the update, a column of the stored row is always named with the table's name,
// since an unqualified one is ambiguous beside excluded's on PostgreSQL.
#pragma once

// The outcome of an archive run: a NULL artifact or recovery time keeps the stored one. 29 values, in the order of
// the column list.
inline constexpr char kArchiveOutcomeUpsert[] =
    "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
    "display_no, file_id, file_name, file_size, src_node, dst_node, src_user, dst_user, archive_root, "
    "archive_rel_path, source_final_path, source_sha256, archive_sha256, archive_artifact_id, status, "
    "error_code, error_message, trigger_reason, created_at, updated_at, archive_started_at, "
    "archived_at, recovered_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
    "ON CONFLICT(tenant_id, task_id, file_id) DO UPDATE SET archive_root=excluded.archive_root, "
    "archive_rel_path=excluded.archive_rel_path, source_final_path=excluded.source_final_path, "
    "source_sha256=excluded.source_sha256, archive_sha256=excluded.archive_sha256, "
    "archive_artifact_id=COALESCE(excluded.archive_artifact_id, "
    "file_archive_record.archive_artifact_id), "
    "status=excluded.status, error_code=excluded.error_code, error_message=excluded.error_message, "
    "trigger_reason=excluded.trigger_reason, updated_at=excluded.updated_at, "
    "archive_started_at=excluded.archive_started_at, archived_at=excluded.archived_at, "
    "recovered_at=COALESCE(excluded.recovered_at, file_archive_record.recovered_at) "
    "WHERE file_archive_record.status<>'deleted'";

// The capture: "captured" with the copy, or how the capture failed; a record that is already "success" keeps its
// outcome, and a NULL digest, copy, artifact or capture time keeps the stored one. 27 values, in the order of the
// column list.
inline constexpr char kArchiveCaptureUpsert[] =
    "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
    "display_no, "
    "file_id, file_name, file_size, src_node, dst_node, src_user, dst_user, archive_root, "
    "archive_rel_path, "
    "source_final_path, source_sha256, archive_sha256, capture_rel_path, capture_sha256, "
    "capture_artifact_id, captured_at, status, error_code, error_message, trigger_reason, created_at, "
    "updated_at, archived_at, recovered_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL,?,?,?,?,?,?,?,'capture',?,?,NULL,NULL) "
    "ON CONFLICT(tenant_id, task_id, file_id) DO UPDATE SET archive_id=excluded.archive_id, "
    "corp_id=excluded.corp_id, task_pk=excluded.task_pk, file_pk=excluded.file_pk, "
    "display_no=excluded.display_no, file_name=excluded.file_name, file_size=excluded.file_size, "
    "src_node=excluded.src_node, dst_node=excluded.dst_node, src_user=excluded.src_user, "
    "dst_user=excluded.dst_user, archive_root=excluded.archive_root, "
    "archive_rel_path=excluded.archive_rel_path, source_final_path=excluded.source_final_path, "
    "trigger_reason=excluded.trigger_reason, updated_at=excluded.updated_at, "
    "source_sha256=COALESCE(excluded.source_sha256, file_archive_record.source_sha256), "
    "capture_sha256=COALESCE(excluded.capture_sha256, file_archive_record.capture_sha256), "
    "capture_rel_path=COALESCE(excluded.capture_rel_path, file_archive_record.capture_rel_path), "
    "capture_artifact_id=COALESCE(excluded.capture_artifact_id, "
    "file_archive_record.capture_artifact_id), "
    "captured_at=COALESCE(excluded.captured_at, file_archive_record.captured_at), "
    "status=CASE WHEN file_archive_record.status='success' THEN file_archive_record.status "
    "ELSE excluded.status END, "
    "error_code=CASE WHEN file_archive_record.status='success' THEN file_archive_record.error_code "
    "ELSE excluded.error_code END, "
    "error_message=CASE WHEN file_archive_record.status='success' THEN file_archive_record.error_message "
    "ELSE excluded.error_message END, "
    "archive_started_at=CASE WHEN file_archive_record.status='success' "
    "THEN file_archive_record.archive_started_at ELSE NULL END, "
    "archived_at=CASE WHEN file_archive_record.status='success' THEN file_archive_record.archived_at "
    "ELSE NULL END "
    "WHERE file_archive_record.status<>'deleted'";
