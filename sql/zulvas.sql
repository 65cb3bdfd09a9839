CREATE TABLE IF NOT EXISTS schema_version (
    -- zulvas base schema, current version 87.
    --
    -- Initialisation and the migration finishing pass execute this file
    -- statement by statement: the text is cut at every semicolon and each
    -- trimmed piece runs on its own.  Rules for editing it:
    --   * no semicolon anywhere except as a statement terminator, not even
    --     inside a comment or a string literal
    --   * no triggers (they need semicolons), the database layer installs them
    --   * every statement starts with its keyword, comments go inside a
    --     statement after its first line, never in front of it
    --   * everything is IF NOT EXISTS or INSERT OR IGNORE, so running the
    --     file over a complete database changes nothing
    --   * each table is written in its current shape, columns that later
    --     schema steps added stay at the end in the order they were added
    version INTEGER NOT NULL UNIQUE,
    applied_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tenant_corp (
    -- Tenants and identity: one row per tenant, its numeric id is the
    -- tenant_id of every tenant-owned row.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL DEFAULT '',
    status INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS app_user (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL DEFAULT '',
    tenant_id INTEGER,
    username TEXT NOT NULL,
    display_name TEXT,
    email TEXT,
    mobile TEXT,
    password_hash BLOB,
    salt BLOB,
    algo TEXT NOT NULL DEFAULT 'pbkdf2_sha256',
    iterations INTEGER NOT NULL DEFAULT 0,
    pepper_version INTEGER NOT NULL DEFAULT 1,
    role TEXT NOT NULL DEFAULT 'user',
    status INTEGER NOT NULL DEFAULT 0,
    last_login_at INTEGER,
    password_changed_at INTEGER,
    failed_login_count INTEGER NOT NULL DEFAULT 0,
    locked_until INTEGER,
    must_change_password INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1)
);

CREATE INDEX IF NOT EXISTS idx_app_user_tenant_username ON app_user(tenant_id, username);

CREATE UNIQUE INDEX IF NOT EXISTS ux_app_user_tenant_username ON app_user(tenant_id, username);

CREATE INDEX IF NOT EXISTS idx_app_user_corp_username ON app_user(corp_id, username);

CREATE TABLE IF NOT EXISTS platform_account (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash BLOB,
    salt BLOB,
    algo TEXT NOT NULL DEFAULT 'pbkdf2_sha256',
    iterations INTEGER NOT NULL DEFAULT 0,
    pepper_version INTEGER NOT NULL DEFAULT 1,
    role TEXT NOT NULL DEFAULT 'admin',
    status INTEGER NOT NULL DEFAULT 0,
    last_login_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS auth_session (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL UNIQUE,
    user_id INTEGER NOT NULL,
    tenant_id INTEGER,
    corp_id TEXT,
    provider TEXT NOT NULL DEFAULT 'local',
    token_hash BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    revoked_at INTEGER,
    credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1)
);

CREATE INDEX IF NOT EXISTS idx_auth_session_token ON auth_session(token_hash);

CREATE INDEX IF NOT EXISTS idx_auth_session_user ON auth_session(user_id, revoked_at, expires_at);

CREATE INDEX IF NOT EXISTS idx_auth_session_tenant_live ON auth_session(tenant_id, revoked_at, expires_at);

CREATE TABLE IF NOT EXISTS platform_session (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL UNIQUE,
    account_id INTEGER NOT NULL,
    provider TEXT NOT NULL DEFAULT 'local',
    token_hash BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    revoked_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_platform_session_token ON platform_session(token_hash);

CREATE TABLE IF NOT EXISTS account_policy (
    -- One account security policy per enterprise, the corp id is the key.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL UNIQUE,
    tenant_id INTEGER,
    password_min_len INTEGER NOT NULL DEFAULT 8,
    password_complexity TEXT NOT NULL DEFAULT 'basic',
    force_initial_password_change INTEGER NOT NULL DEFAULT 0,
    password_max_age_days INTEGER NOT NULL DEFAULT 0,
    failed_login_limit INTEGER NOT NULL DEFAULT 5,
    lockout_seconds INTEGER NOT NULL DEFAULT 900,
    account_valid_days INTEGER NOT NULL DEFAULT 0,
    idle_session_timeout_seconds INTEGER NOT NULL DEFAULT 0,
    inactive_account_days INTEGER NOT NULL DEFAULT 0,
    concurrent_session_limit INTEGER NOT NULL DEFAULT 0,
    captcha_enabled INTEGER NOT NULL DEFAULT 0,
    sms_enabled INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_account_policy_tenant ON account_policy(tenant_id);

CREATE TABLE IF NOT EXISTS tenant_auth_revision (
    -- Changes whenever anything a tenant's account-policy document is computed from changes: its policy row,
    -- or the status, mobile number or tenant of one of its users. Triggers set it to a fresh random value, so
    -- one value names one state of that tenant in this database file, and readers keep computed documents per
    -- value instead of recomputing them on every request.
    tenant_id INTEGER PRIMARY KEY,
    revision INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tenant_access_revision (
    -- Changes whenever anything a tenant's access decisions are computed from changes: its access-policy rules,
    -- its roles and their permissions, the roles of its users, the role, status or tenant of one of its users,
    -- and for every tenant at once the permission catalogue and the roles of no tenant. Triggers set it to a
    -- fresh random value in the transaction of the change, so readers keep the rules and access lists they
    -- read per value and read them again only when the value differs.
    tenant_id INTEGER PRIMARY KEY,
    revision INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS auth_captcha_challenge (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    challenge_id TEXT NOT NULL UNIQUE,
    prompt TEXT NOT NULL,
    answer_hash BLOB NOT NULL,
    expires_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    consumed_at INTEGER
);

CREATE TABLE IF NOT EXISTS auth_mfa_challenge (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    challenge_id TEXT NOT NULL UNIQUE,
    user_id INTEGER NOT NULL,
    method TEXT NOT NULL,
    provider_id TEXT,
    mobile TEXT,
    code_hash BLOB,
    expires_at INTEGER NOT NULL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 5,
    consumed_at INTEGER,
    failed_at INTEGER,
    source_ip TEXT,
    last_sent_at INTEGER,
    next_resend_at INTEGER,
    created_at INTEGER NOT NULL,
    credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1)
);

CREATE INDEX IF NOT EXISTS idx_auth_mfa_challenge_user ON auth_mfa_challenge(user_id, consumed_at, failed_at);

CREATE TABLE IF NOT EXISTS auth_mfa_rate_limit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    scope TEXT NOT NULL,
    subject TEXT NOT NULL,
    window_start INTEGER NOT NULL,
    request_count INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    UNIQUE(corp_id, scope, subject, window_start)
);

CREATE TABLE IF NOT EXISTS auth_mfa_enrollment (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    user_id INTEGER NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_auth_mfa_enrollment_user ON auth_mfa_enrollment(tenant_id, user_id, enabled);

CREATE TABLE IF NOT EXISTS auth_provider_config (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS auth_external_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS permission (
    -- Organisation and permissions: the permission catalogue, scoped roles
    -- and the assignments between them.
    permission_key TEXT NOT NULL PRIMARY KEY,
    name TEXT NOT NULL,
    category TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    assignable_scope TEXT NOT NULL DEFAULT 'tenant' CHECK(assignable_scope IN ('tenant','platform','none')),
    deployment_mode TEXT NOT NULL DEFAULT 'any' CHECK(deployment_mode IN ('any','saas','private'))
);

CREATE TABLE IF NOT EXISTS role (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    role_key TEXT NOT NULL,
    name TEXT NOT NULL,
    scope TEXT NOT NULL DEFAULT 'tenant' CHECK(scope IN ('builtin','platform','tenant','legacy')),
    corp_id TEXT,
    tenant_id INTEGER REFERENCES tenant_corp(id) ON DELETE CASCADE,
    builtin INTEGER NOT NULL DEFAULT 0,
    status INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    CHECK((scope='tenant' AND tenant_id IS NOT NULL AND corp_id IS NOT NULL) OR (scope!='tenant' AND tenant_id IS NULL))
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_role_scoped_key ON role(scope, tenant_id, role_key) WHERE tenant_id IS NOT NULL;

CREATE UNIQUE INDEX IF NOT EXISTS ux_role_global_key ON role(scope, role_key) WHERE tenant_id IS NULL;

CREATE INDEX IF NOT EXISTS idx_role_tenant_status ON role(tenant_id, status, role_key);

CREATE TABLE IF NOT EXISTS role_permission (
    role_id INTEGER NOT NULL REFERENCES role(id) ON DELETE CASCADE,
    permission_key TEXT NOT NULL REFERENCES permission(permission_key) ON DELETE CASCADE,
    PRIMARY KEY(role_id, permission_key)
);

CREATE TABLE IF NOT EXISTS user_role (
    user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    role_id INTEGER NOT NULL REFERENCES role(id) ON DELETE CASCADE,
    PRIMARY KEY(user_id, role_id)
);

CREATE INDEX IF NOT EXISTS idx_user_role_role ON user_role(role_id);

CREATE TABLE IF NOT EXISTS account_provenance (
    -- Who created an account, gave it approver power, reset its password
    -- or changed the mobile its sign-in codes go to, and when.  An
    -- approval is refused to an approver the requester so changed lately.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    user_id INTEGER NOT NULL,
    actor_user_id INTEGER NOT NULL,
    change_kind TEXT NOT NULL CHECK(change_kind IN ('account_created','approver_power_granted','password_reset','second_factor_reset')),
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_account_provenance_pair ON account_provenance(tenant_id, user_id, actor_user_id, created_at);

CREATE INDEX IF NOT EXISTS idx_account_provenance_time ON account_provenance(tenant_id, created_at);

CREATE TABLE IF NOT EXISTS org_department (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    department_id TEXT NOT NULL,
    dept_code TEXT NOT NULL,
    parent_dept_code TEXT,
    name TEXT NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    leader_user_id INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
    status INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    leader_revision INTEGER NOT NULL DEFAULT 1,
    UNIQUE(tenant_id, department_id),
    UNIQUE(tenant_id, dept_code)
);

CREATE INDEX IF NOT EXISTS idx_org_department_parent ON org_department(tenant_id, parent_dept_code, sort_order);

CREATE INDEX IF NOT EXISTS idx_org_department_leader ON org_department(tenant_id, leader_user_id);

CREATE INDEX IF NOT EXISTS idx_org_department_leader_order ON org_department(tenant_id, leader_user_id, status,
    sort_order, name, dept_code, department_id);

CREATE TABLE IF NOT EXISTS user_org_profile (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    department_id TEXT,
    title_id TEXT,
    title_name TEXT,
    user_level INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    status INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, user_id)
);

CREATE INDEX IF NOT EXISTS idx_user_org_profile_department ON user_org_profile(tenant_id, department_id, status, sort_order);

CREATE TABLE IF NOT EXISTS directory_contact (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS node_peer (
    -- Peer nodes and which of them each tenant may see.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_id TEXT NOT NULL UNIQUE,
    api_base TEXT NOT NULL,
    file_base TEXT NOT NULL,
    tls_peer_name TEXT,
    cert_fingerprint TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    overseas INTEGER NOT NULL DEFAULT 0 CHECK(overseas IN (0,1)),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tenant_node_visibility (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    node_id TEXT NOT NULL,
    alias TEXT,
    visible INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(corp_id, node_id)
);

CREATE TABLE IF NOT EXISTS task (
    -- Send tasks, their files, recipients, events and transfer state.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    local_node TEXT NOT NULL DEFAULT '',
    src_node TEXT NOT NULL DEFAULT '',
    dst_node TEXT,
    corp_id TEXT,
    tenant_id INTEGER,
    display_no TEXT,
    creator_user_id INTEGER,
    src_user TEXT,
    dst_user TEXT,
    dst_type TEXT,
    dst_address TEXT,
    subject TEXT,
    stage TEXT NOT NULL DEFAULT 'U',
    status TEXT NOT NULL DEFAULT 'W',
    file_cnt INTEGER NOT NULL DEFAULT 0,
    total_size INTEGER NOT NULL DEFAULT 0,
    approval_status TEXT,
    approval_level TEXT,
    approval_request_id TEXT,
    approval_payload_json TEXT,
    filing_id TEXT,
    error_code TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    next_retry_at INTEGER,
    xfer_req_at INTEGER,
    xfer_ack_at INTEGER,
    activated_at INTEGER,
    approved_at INTEGER,
    rejected_at INTEGER,
    finished_at INTEGER,
    cancelled_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    incomplete_upload_days INTEGER NOT NULL DEFAULT 1 CHECK(incomplete_upload_days BETWEEN 1 AND 7),
    pending_approval_file_days INTEGER NOT NULL DEFAULT 7 CHECK(pending_approval_file_days BETWEEN 1 AND 30),
    completed_file_days INTEGER NOT NULL DEFAULT 7 CHECK(completed_file_days BETWEEN 1 AND 30),
    cross_node_capacity_wait_days INTEGER NOT NULL DEFAULT 7 CHECK(cross_node_capacity_wait_days BETWEEN 1 AND 30),
    retention_snapshot_at INTEGER,
    storage_block_code TEXT,
    storage_block_volume_role TEXT,
    storage_required_bytes INTEGER,
    storage_available_bytes INTEGER,
    storage_first_blocked_at INTEGER,
    storage_last_checked_at INTEGER,
    storage_next_retry_at INTEGER,
    storage_wait_deadline_at INTEGER,
    storage_wait_attempt INTEGER NOT NULL DEFAULT 0,
    storage_reservation_id TEXT,
    approval_submitted_at INTEGER,
    approval_expires_at INTEGER,
    account_quota_reservation_id TEXT,
    object_storage_recipient_id TEXT,
    object_storage_recipient_version INTEGER,
    object_storage_recipient_snapshot_json TEXT
);

CREATE INDEX IF NOT EXISTS idx_task_tenant_display_no ON task(src_node, tenant_id, display_no);

CREATE INDEX IF NOT EXISTS idx_task_src_tenant_task ON task(src_node, tenant_id, task_id);

CREATE INDEX IF NOT EXISTS idx_notification_task_send ON task(tenant_id, creator_user_id, updated_at, dst_type, approval_status, status);

CREATE INDEX IF NOT EXISTS idx_notification_task_receive ON task(tenant_id, dst_user, updated_at, dst_type, approval_status, status);

CREATE INDEX IF NOT EXISTS idx_task_approval_expiry ON task(approval_status, approval_expires_at, id);

CREATE INDEX IF NOT EXISTS idx_task_creator_created ON task(tenant_id, creator_user_id, created_at);

CREATE INDEX IF NOT EXISTS idx_task_tenant_task_id ON task(tenant_id, task_id);

CREATE INDEX IF NOT EXISTS idx_task_status_cancelled ON task(status, cancelled_at);

CREATE INDEX IF NOT EXISTS idx_task_approval_updated ON task(approval_status, updated_at);

CREATE INDEX IF NOT EXISTS idx_task_tenant_created ON task(tenant_id, created_at, id);

CREATE INDEX IF NOT EXISTS idx_task_tenant_stage_created ON task(tenant_id, stage, created_at, id);

CREATE INDEX IF NOT EXISTS idx_task_tenant_storage_blocked ON task(tenant_id, status) WHERE storage_block_code IS NOT NULL;

CREATE TABLE IF NOT EXISTS task_display_seq (
    src_node TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    next_seq INTEGER NOT NULL DEFAULT 1,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY(src_node, tenant_id)
);

CREATE TABLE IF NOT EXISTS task_file (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE,
    file_id TEXT NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha256_client TEXT,
    sha256_server TEXT,
    chunk_size INTEGER NOT NULL,
    chunk_cnt INTEGER NOT NULL,
    chunk_fin_cnt INTEGER NOT NULL DEFAULT 0,
    chunk_bitmap BLOB NOT NULL,
    hash_scheme TEXT NOT NULL DEFAULT 'whole-sha256-v0' CHECK(hash_scheme IN ('whole-sha256-v0','chunk-merkle-v1')),
    manifest_state TEXT NOT NULL DEFAULT 'legacy' CHECK(manifest_state IN ('legacy','building','committed','verified')),
    manifest_leaf_count INTEGER NOT NULL DEFAULT 0 CHECK(manifest_leaf_count >= 0),
    merkle_root_client TEXT,
    merkle_root_server TEXT,
    stage TEXT NOT NULL,
    status TEXT NOT NULL,
    finalize_started_at INTEGER,
    error_code TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER,
    content_object_id INTEGER REFERENCES content_object(id),
    incomplete_upload_days INTEGER NOT NULL DEFAULT 1 CHECK(incomplete_upload_days BETWEEN 1 AND 7),
    pending_approval_file_days INTEGER NOT NULL DEFAULT 7 CHECK(pending_approval_file_days BETWEEN 1 AND 30),
    completed_file_days INTEGER NOT NULL DEFAULT 7 CHECK(completed_file_days BETWEEN 1 AND 30),
    retention_snapshot_at INTEGER,
    last_chunk_activity_at INTEGER,
    first_downloadable_at INTEGER,
    expires_at INTEGER,
    finalize_node_id TEXT,
    finalize_process_id INTEGER,
    -- The finalize claim as a lease: the server instance holding it, the
    -- random token the run's writes repeat and the expiry the run renews.
    -- A claim with no token was taken before claims were leases.
    finalize_instance_id TEXT,
    finalize_token TEXT,
    finalize_expires_at INTEGER,
    UNIQUE(task_pk, file_id)
);

CREATE INDEX IF NOT EXISTS idx_notification_task_file_status ON task_file(task_pk, status, error_code, chunk_cnt, chunk_fin_cnt);

CREATE INDEX IF NOT EXISTS idx_task_file_file_id ON task_file(file_id);

CREATE TABLE IF NOT EXISTS task_file_chunk_hash (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE,
    chunk_idx INTEGER NOT NULL CHECK(chunk_idx >= 0),
    chunk_length INTEGER NOT NULL CHECK(chunk_length >= 0),
    client_sha256 TEXT NOT NULL,
    verified_sha256 TEXT,
    verified_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(file_pk, chunk_idx)
);

CREATE INDEX IF NOT EXISTS idx_task_file_chunk_hash_file ON task_file_chunk_hash(file_pk, chunk_idx);

CREATE TABLE IF NOT EXISTS task_file_crypto (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_pk INTEGER NOT NULL UNIQUE,
    provider TEXT,
    mode TEXT,
    algorithm TEXT,
    frame_size INTEGER,
    cipher_rel_path TEXT,
    plain_sha256 TEXT,
    cipher_sha256 TEXT,
    wrap_iv BLOB,
    wrapped_key BLOB,
    wrapped_key_mac BLOB,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    preferred_provider TEXT NOT NULL DEFAULT 'yvok',
    actual_provider TEXT NOT NULL DEFAULT 'yvok',
    fallback_provider TEXT NOT NULL DEFAULT 'yvok',
    fallback_reason TEXT NOT NULL DEFAULT '',
    provider_status TEXT NOT NULL DEFAULT '',
    local_wrap_node_id TEXT,
    xqm_key_id TEXT,
    xqm_envelope_json TEXT NOT NULL DEFAULT '{}',
    provider_node_id TEXT,
    provider_task_id TEXT,
    provider_file_id TEXT,
    cipher_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL
);

CREATE INDEX IF NOT EXISTS idx_task_file_crypto_provider ON task_file_crypto(actual_provider, provider_status, updated_at);

CREATE TABLE IF NOT EXISTS task_recipient (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    task_id TEXT NOT NULL,
    username TEXT NOT NULL,
    dst_node TEXT NOT NULL,
    dst_type TEXT NOT NULL DEFAULT 'user',
    dst_address TEXT,
    display_text TEXT,
    department_snapshot TEXT,
    title_snapshot TEXT,
    organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
    ordinal INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    first_downloadable_at INTEGER,
    file_expires_at INTEGER,
    UNIQUE(tenant_id, task_id, username, dst_node)
);

CREATE INDEX IF NOT EXISTS idx_task_recipient_user ON task_recipient(tenant_id, username, dst_node, task_id);

CREATE INDEX IF NOT EXISTS idx_task_recipient_task ON task_recipient(task_pk, tenant_id, username, dst_node);

CREATE TABLE IF NOT EXISTS task_user_visibility (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    task_pk INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    side TEXT NOT NULL CHECK(side IN ('sender','receiver')),
    visible INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    removed_at INTEGER,
    UNIQUE(task_pk, user_id, side)
);

CREATE INDEX IF NOT EXISTS idx_task_user_visibility_user ON task_user_visibility(tenant_id, user_id, side, visible);

CREATE TABLE IF NOT EXISTS task_event (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_pk INTEGER,
    file_pk INTEGER,
    corp_id TEXT,
    tenant_id INTEGER,
    task_id TEXT,
    file_id TEXT,
    actor_type TEXT,
    event_type TEXT NOT NULL,
    from_state TEXT,
    to_state TEXT,
    reason_code TEXT,
    message TEXT,
    details_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_task_event_task ON task_event(task_pk, created_at, id);

CREATE INDEX IF NOT EXISTS idx_task_event_tenant_task ON task_event(tenant_id, task_id, created_at, id);

CREATE INDEX IF NOT EXISTS idx_task_event_file_type ON task_event(file_pk, event_type);

CREATE TABLE IF NOT EXISTS xfer_diagnostic (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_pk INTEGER NOT NULL,
    file_pk INTEGER,
    peer_node TEXT,
    worker_state TEXT,
    last_error_code TEXT,
    last_error_at INTEGER,
    retry_count INTEGER NOT NULL DEFAULT 0,
    next_retry_at INTEGER,
    updated_at INTEGER NOT NULL,
    claim_owner TEXT,
    claim_started_at INTEGER,
    claim_expires_at INTEGER,
    claim_attempt_count INTEGER NOT NULL DEFAULT 0
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_xfer_diagnostic_task_row ON xfer_diagnostic(task_pk) WHERE file_pk IS NULL;

CREATE UNIQUE INDEX IF NOT EXISTS ux_xfer_diagnostic_file_row ON xfer_diagnostic(task_pk, file_pk) WHERE file_pk IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_xfer_diagnostic_task_file_updated ON xfer_diagnostic(task_pk, file_pk, updated_at);

CREATE TABLE IF NOT EXISTS outbound_draft (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    local_node TEXT NOT NULL,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    username TEXT NOT NULL,
    draft_id TEXT NOT NULL,
    draft_scope TEXT NOT NULL DEFAULT 'sendAdd',
    values_json TEXT NOT NULL DEFAULT '{}',
    files_json TEXT NOT NULL DEFAULT '[]',
    policy_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, local_node, user_id, draft_scope, draft_id)
);

CREATE INDEX IF NOT EXISTS idx_outbound_draft_owner ON outbound_draft(tenant_id, local_node, user_id, draft_scope, updated_at);

CREATE TABLE IF NOT EXISTS task_security_processing (
    -- Security pipeline: per-file step facts, frozen plans and virus scans.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE,
    file_pk INTEGER NOT NULL DEFAULT 0,
    step_key TEXT NOT NULL,
    status TEXT NOT NULL,
    provider TEXT,
    reason_code TEXT,
    message TEXT,
    details_json TEXT NOT NULL DEFAULT '{}',
    started_at INTEGER,
    finished_at INTEGER,
    updated_at INTEGER NOT NULL,
    CHECK(step_key IN ('hash','virus','sanitize','crypto','transfer','integrity','ledger','archive')),
    CHECK(status IN ('waiting','active','done','failed','history_pending'))
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_task_security_processing_step ON task_security_processing(task_pk, file_pk, step_key);

CREATE INDEX IF NOT EXISTS idx_task_security_processing_task ON task_security_processing(task_pk, updated_at);

CREATE TABLE IF NOT EXISTS file_security_processing_plan (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE,
    file_pk INTEGER NOT NULL UNIQUE REFERENCES task_file(id) ON DELETE CASCADE,
    plan_version INTEGER NOT NULL,
    configuration_epoch TEXT NOT NULL,
    configuration_snapshot_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_file_security_plan_task ON file_security_processing_plan(task_pk, file_pk);

CREATE TABLE IF NOT EXISTS file_security_processing_plan_stage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plan_pk INTEGER NOT NULL REFERENCES file_security_processing_plan(id) ON DELETE CASCADE,
    step_key TEXT NOT NULL CHECK(step_key IN ('transfer','hash','virus','crypto','integrity','ledger','archive')),
    ordinal INTEGER NOT NULL,
    applicable INTEGER NOT NULL CHECK(applicable IN (0,1)),
    dependencies_json TEXT NOT NULL DEFAULT '[]',
    stage_configuration_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    UNIQUE(plan_pk, step_key),
    UNIQUE(plan_pk, ordinal)
);

CREATE INDEX IF NOT EXISTS idx_file_security_plan_stage_plan ON file_security_processing_plan_stage(plan_pk, ordinal);

CREATE TABLE IF NOT EXISTS antivirus_scan_record (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    target_type TEXT NOT NULL CHECK(target_type IN ('task_file','library_file','approval_material')),
    target_id TEXT NOT NULL,
    task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL,
    file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL,
    material_id TEXT,
    storage_key TEXT,
    file_name TEXT,
    file_size INTEGER NOT NULL DEFAULT 0,
    sha256 TEXT,
    status TEXT NOT NULL CHECK(status IN ('pending','scanning','clean','infected','unavailable','timeout','error','skipped')),
    provider TEXT NOT NULL DEFAULT 'clamav',
    signature TEXT,
    reason_code TEXT,
    safe_user_reason TEXT,
    details_json TEXT NOT NULL DEFAULT '{}',
    scan_started_at INTEGER,
    scan_finished_at INTEGER,
    updated_at INTEGER NOT NULL,
    retry_count INTEGER NOT NULL DEFAULT 0,
    scan_mode TEXT,
    engine_version TEXT,
    signature_version TEXT,
    signature_db_updated_at INTEGER,
    policy_fingerprint TEXT,
    executor_node_id TEXT,
    executor_process_id TEXT,
    lease_owner TEXT,
    lease_expires_at INTEGER,
    attempt_no INTEGER NOT NULL DEFAULT 1,
    previous_scan_id INTEGER,
    reused_from_scan_id INTEGER,
    actor_type TEXT,
    actor_id TEXT,
    public_reason_code TEXT,
    admin_reason_code TEXT
);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_status ON antivirus_scan_record(tenant_id, status, updated_at);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_storage ON antivirus_scan_record(tenant_id, storage_key);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_task_file ON antivirus_scan_record(tenant_id, task_pk, file_pk);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_material ON antivirus_scan_record(tenant_id, material_id);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_target_attempt ON antivirus_scan_record(tenant_id, target_type, target_id, attempt_no DESC, id DESC);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_node_status ON antivirus_scan_record(tenant_id, executor_node_id, status, updated_at);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_lease ON antivirus_scan_record(tenant_id, target_type, target_id, lease_expires_at);

CREATE UNIQUE INDEX IF NOT EXISTS ux_antivirus_scan_active_content ON antivirus_scan_record(tenant_id, target_type, target_id, file_size, COALESCE(sha256, ''), COALESCE(policy_fingerprint, '')) WHERE status IN ('pending','scanning');

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_file ON antivirus_scan_record(file_pk, updated_at, id);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_file_pk ON antivirus_scan_record(tenant_id, file_pk, updated_at);

CREATE INDEX IF NOT EXISTS idx_antivirus_scan_clean_content ON antivirus_scan_record(tenant_id, target_type, file_size, LOWER(COALESCE(sha256, ''))) WHERE status='clean';

CREATE TABLE IF NOT EXISTS backend_job (
    -- Downloads and backend jobs: the job queue and download preparation.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE,
    scope_type TEXT NOT NULL,
    scope_key TEXT NOT NULL,
    job_type TEXT NOT NULL,
    tenant_id INTEGER,
    corp_id TEXT,
    idempotency_key TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    subject_type TEXT,
    subject_id TEXT,
    payload_json TEXT NOT NULL DEFAULT '{}',
    progress_current INTEGER NOT NULL DEFAULT 0,
    progress_total INTEGER NOT NULL DEFAULT 0,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 3,
    next_run_at INTEGER,
    claim_owner TEXT,
    claim_token TEXT,
    claim_started_at INTEGER,
    claim_expires_at INTEGER,
    finished_at INTEGER,
    last_error TEXT,
    result_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    progress_mode TEXT NOT NULL DEFAULT 'indeterminate' CHECK(progress_mode IN ('determinate','indeterminate')),
    phase TEXT NOT NULL DEFAULT 'queued',
    reason_code TEXT NOT NULL DEFAULT '',
    failure_retryable INTEGER NOT NULL DEFAULT 0 CHECK(failure_retryable IN (0,1)),
    content_version TEXT NOT NULL DEFAULT '',
    started_at INTEGER,
    claim_node_id TEXT,
    claim_process_id INTEGER,
    UNIQUE(scope_type, scope_key, job_type, idempotency_key)
);

CREATE INDEX IF NOT EXISTS idx_backend_job_claim ON backend_job(status, next_run_at, id);

CREATE INDEX IF NOT EXISTS idx_backend_job_content_version ON backend_job(job_type, subject_type, subject_id, content_version);

CREATE INDEX IF NOT EXISTS idx_backend_job_tenant_status ON backend_job(tenant_id, status);

CREATE TABLE IF NOT EXISTS prepared_file_artifact (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    artifact_id TEXT NOT NULL UNIQUE,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    corp_id TEXT NOT NULL,
    file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE,
    artifact_type TEXT NOT NULL DEFAULT 'decrypted_plain',
    content_version TEXT NOT NULL,
    claim_token TEXT NOT NULL,
    relative_path TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    size INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'ready' CHECK(status IN ('ready','stale')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_accessed_at INTEGER NOT NULL,
    content_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
    UNIQUE(file_pk, artifact_type, content_version)
);

CREATE INDEX IF NOT EXISTS idx_prepared_file_artifact_current ON prepared_file_artifact(file_pk, artifact_type, content_version, status);

CREATE INDEX IF NOT EXISTS idx_prepared_file_artifact_retention ON prepared_file_artifact(status, last_accessed_at);

CREATE TABLE IF NOT EXISTS file_download_operation (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    operation_id TEXT NOT NULL UNIQUE,
    session_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    corp_id TEXT NOT NULL,
    node_id TEXT NOT NULL,
    user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    task_id TEXT NOT NULL,
    file_id TEXT NOT NULL,
    platform TEXT NOT NULL CHECK(platform IN ('web','electron')),
    generation INTEGER NOT NULL CHECK(generation > 0),
    state TEXT NOT NULL CHECK(state IN ('checking','queued','preparing','retry_wait','ready','authorized','cancelled','failed','stale')),
    active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)),
    terminal INTEGER NOT NULL DEFAULT 0 CHECK(terminal IN (0,1)),
    retryable INTEGER NOT NULL DEFAULT 0 CHECK(retryable IN (0,1)),
    reason_code TEXT NOT NULL DEFAULT '',
    content_version TEXT NOT NULL DEFAULT '',
    shared_job_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    cancelled_at INTEGER,
    authorized_at INTEGER,
    finished_at INTEGER,
    UNIQUE(session_id, tenant_id, node_id, task_id, file_id, platform, generation)
);

CREATE TABLE IF NOT EXISTS download_ticket (
    -- Single-use download tickets: a browser navigation to a byte route
    -- carries one in its URL instead of the sign-in token.  Only the
    -- SHA-256 of the ticket is kept.  A task ticket is bound to one file
    -- and the session that asked for it, a share ticket to one file and
    -- the share's grant, and both to a short life.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ticket_hash TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL CHECK(kind IN ('task','share')),
    tenant_id INTEGER NOT NULL,
    corp_id TEXT NOT NULL,
    user_id INTEGER NOT NULL DEFAULT 0,
    session_id TEXT NOT NULL DEFAULT '',
    scope_id TEXT NOT NULL,
    file_id TEXT NOT NULL,
    grant_id TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    used_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_download_ticket_expiry ON download_ticket(expires_at);

CREATE UNIQUE INDEX IF NOT EXISTS ux_file_download_operation_active ON file_download_operation(session_id, tenant_id, node_id, task_id, file_id, platform) WHERE active=1;

CREATE INDEX IF NOT EXISTS idx_file_download_operation_owner ON file_download_operation(tenant_id, user_id, session_id, updated_at);

CREATE INDEX IF NOT EXISTS idx_file_download_operation_retention ON file_download_operation(active, updated_at);

CREATE TABLE IF NOT EXISTS approval_request (
    -- Approval workflow: requests, nodes, steps, events, materials, policies.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    request_id TEXT NOT NULL UNIQUE,
    approval_type TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_id TEXT,
    requester_user_id INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    payload_json TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    approval_scenario TEXT,
    policy_snapshot_json TEXT,
    requester_username_snapshot TEXT,
    requester_name_snapshot TEXT,
    requester_display_snapshot TEXT,
    requester_department_snapshot TEXT,
    requester_title_snapshot TEXT,
    requester_organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
    workflow_version INTEGER NOT NULL DEFAULT 1,
    pause_reason TEXT,
    paused_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_approval_request_scenario ON approval_request(corp_id, approval_scenario, status);

CREATE INDEX IF NOT EXISTS idx_notification_approval_request_status ON approval_request(tenant_id, status, updated_at, request_id);

CREATE INDEX IF NOT EXISTS idx_approval_request_tenant_created ON approval_request(tenant_id, created_at, id);

CREATE TABLE IF NOT EXISTS approval_node (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    node_order INTEGER NOT NULL,
    node_type TEXT NOT NULL,
    source TEXT NOT NULL,
    status TEXT NOT NULL,
    workflow_version INTEGER NOT NULL DEFAULT 1,
    source_step_id INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(request_id, node_order),
    UNIQUE(source_step_id)
);

CREATE INDEX IF NOT EXISTS idx_approval_node_request_status ON approval_node(request_id, status, node_order);

CREATE TABLE IF NOT EXISTS approval_step (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    level INTEGER NOT NULL DEFAULT 1,
    actor_type TEXT,
    actor_ref TEXT,
    status TEXT NOT NULL,
    decided_by INTEGER,
    decided_at INTEGER,
    comment TEXT,
    actor_user_id INTEGER,
    actor_username_snapshot TEXT,
    actor_name_snapshot TEXT,
    actor_display_snapshot TEXT,
    actor_department_snapshot TEXT,
    actor_title_snapshot TEXT,
    actor_organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
    decided_by_username_snapshot TEXT,
    decided_by_name_snapshot TEXT,
    decided_by_display_snapshot TEXT,
    decided_by_department_snapshot TEXT,
    decided_by_title_snapshot TEXT,
    decided_by_organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
    node_id INTEGER REFERENCES approval_node(id) ON DELETE CASCADE,
    participant_order INTEGER NOT NULL DEFAULT 1,
    source TEXT NOT NULL DEFAULT 'workflow',
    participant_version INTEGER NOT NULL DEFAULT 1,
    transferred_from_step_id INTEGER REFERENCES approval_step(id),
    transferred_to_step_id INTEGER REFERENCES approval_step(id)
);

CREATE INDEX IF NOT EXISTS idx_approval_step_request ON approval_step(request_id, level, id);

CREATE INDEX IF NOT EXISTS idx_approval_step_actor_user_pending ON approval_step(actor_user_id, status, request_id);

CREATE INDEX IF NOT EXISTS idx_notification_approval_step_actor ON approval_step(actor_user_id, status, request_id);

CREATE INDEX IF NOT EXISTS idx_approval_step_node_status ON approval_step(node_id, status, participant_order);

CREATE INDEX IF NOT EXISTS idx_approval_step_decided_by ON approval_step(decided_by, request_id);

CREATE INDEX IF NOT EXISTS idx_approval_step_actor_ref ON approval_step(actor_type, actor_ref, status, request_id);

CREATE TABLE IF NOT EXISTS approval_node_department (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    node_id INTEGER NOT NULL REFERENCES approval_node(id) ON DELETE CASCADE,
    step_id INTEGER REFERENCES approval_step(id) ON DELETE SET NULL,
    tenant_id INTEGER NOT NULL,
    department_id TEXT NOT NULL,
    department_code_snapshot TEXT,
    department_name_snapshot TEXT,
    leader_user_id_snapshot INTEGER NOT NULL,
    leader_username_snapshot TEXT,
    leader_name_snapshot TEXT,
    leader_display_snapshot TEXT,
    source TEXT NOT NULL,
    resolution_status TEXT NOT NULL DEFAULT 'resolved',
    resolution_required_at INTEGER,
    resolved_at INTEGER,
    resolved_by INTEGER,
    resolution_reason TEXT,
    created_at INTEGER NOT NULL,
    UNIQUE(node_id, department_id)
);

CREATE INDEX IF NOT EXISTS idx_approval_node_department_request ON approval_node_department(request_id, department_id, node_id);

CREATE INDEX IF NOT EXISTS idx_approval_node_department_resolution ON approval_node_department(tenant_id, department_id, resolution_status, request_id);

CREATE TABLE IF NOT EXISTS approval_cc_recipient (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    username_snapshot TEXT,
    name_snapshot TEXT,
    display_snapshot TEXT,
    department_snapshot TEXT,
    title_snapshot TEXT,
    source TEXT NOT NULL,
    added_by_user_id INTEGER,
    created_at INTEGER NOT NULL,
    UNIQUE(request_id, user_id)
);

CREATE INDEX IF NOT EXISTS idx_approval_cc_recipient_user ON approval_cc_recipient(tenant_id, user_id, request_id);

CREATE TABLE IF NOT EXISTS approval_dynamic_action (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    node_id INTEGER REFERENCES approval_node(id) ON DELETE SET NULL,
    action_type TEXT NOT NULL,
    actor_user_id INTEGER NOT NULL,
    idempotency_key TEXT NOT NULL,
    payload_digest TEXT NOT NULL,
    target_json TEXT NOT NULL DEFAULT '{}',
    comment TEXT,
    workflow_version_before INTEGER NOT NULL,
    workflow_version_after INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE(request_id, idempotency_key)
);

CREATE INDEX IF NOT EXISTS idx_approval_dynamic_action_request ON approval_dynamic_action(request_id, created_at, id);

CREATE TABLE IF NOT EXISTS approval_event (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    request_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    actor_user_id INTEGER,
    comment TEXT,
    created_at INTEGER NOT NULL,
    actor_username_snapshot TEXT,
    actor_name_snapshot TEXT,
    actor_display_snapshot TEXT,
    actor_department_snapshot TEXT,
    actor_title_snapshot TEXT,
    actor_organization_info_source TEXT NOT NULL DEFAULT 'not_retained'
);

CREATE INDEX IF NOT EXISTS idx_approval_event_request ON approval_event(request_id, created_at, id);

CREATE TABLE IF NOT EXISTS approval_material (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    material_id TEXT NOT NULL,
    request_id TEXT,
    approval_type TEXT NOT NULL,
    target_type TEXT NOT NULL,
    target_id TEXT NOT NULL,
    material_kind TEXT NOT NULL CHECK(material_kind IN ('note','attachment')),
    text_value TEXT,
    name TEXT,
    mime_type TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    content_b64 TEXT,
    public_share_visible INTEGER NOT NULL DEFAULT 0 CHECK(public_share_visible IN (0,1)),
    created_by INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    content_object_id INTEGER REFERENCES content_object(id) ON DELETE SET NULL,
    original_size INTEGER NOT NULL DEFAULT 0,
    sha256 TEXT,
    material_expires_at INTEGER,
    content_cleared_at INTEGER,
    content_clear_reason TEXT,
    legal_hold INTEGER NOT NULL DEFAULT 0 CHECK(legal_hold IN (0,1)),
    UNIQUE(tenant_id, material_id)
);

CREATE INDEX IF NOT EXISTS idx_approval_material_request ON approval_material(tenant_id, request_id, material_kind, id);

CREATE INDEX IF NOT EXISTS idx_approval_material_target ON approval_material(tenant_id, target_type, target_id, material_kind, id);

CREATE INDEX IF NOT EXISTS idx_approval_material_content_object ON approval_material(content_object_id);

CREATE TABLE IF NOT EXISTS approval_workflow_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL DEFAULT '',
    tenant_id INTEGER,
    policy_id TEXT NOT NULL,
    scope_type TEXT NOT NULL CHECK(scope_type IN ('enterprise','system')),
    scenario_key TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    mandatory INTEGER NOT NULL DEFAULT 0 CHECK(mandatory IN (0,1)),
    levels_json TEXT NOT NULL,
    options_json TEXT NOT NULL DEFAULT '{}',
    updated_by INTEGER,
    updated_at INTEGER NOT NULL,
    UNIQUE(corp_id, scope_type, scenario_key)
);

CREATE INDEX IF NOT EXISTS idx_approval_workflow_policy_lookup ON approval_workflow_policy(corp_id, scope_type, scenario_key, enabled);

CREATE TABLE IF NOT EXISTS approval_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    policy_id TEXT NOT NULL,
    approval_type TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    levels_json TEXT NOT NULL DEFAULT '[]',
    options_json TEXT NOT NULL DEFAULT '{}',
    updated_at INTEGER NOT NULL,
    UNIQUE(corp_id, approval_type)
);

CREATE TABLE IF NOT EXISTS file_library (
    -- File library, shares, extract grants and filing records.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    file_id TEXT NOT NULL,
    owner_user_id INTEGER NOT NULL,
    owner_username TEXT NOT NULL,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha256 TEXT,
    mime_type TEXT,
    storage_backend TEXT NOT NULL DEFAULT 'local',
    storage_key TEXT,
    status TEXT NOT NULL DEFAULT 'ready',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    content_object_id INTEGER REFERENCES content_object(id)
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_file_library_tenant_file_id ON file_library(tenant_id, file_id);

CREATE INDEX IF NOT EXISTS idx_file_library_owner ON file_library(corp_id, owner_user_id, created_at);

CREATE INDEX IF NOT EXISTS idx_file_library_hash ON file_library(corp_id, sha256);

CREATE INDEX IF NOT EXISTS idx_notification_file_library_owner ON file_library(tenant_id, owner_user_id, updated_at, status);

CREATE TABLE IF NOT EXISTS file_library_event (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    tenant_id INTEGER,
    corp_id TEXT,
    file_id TEXT NOT NULL,
    actor_type TEXT NOT NULL,
    actor_id INTEGER,
    event_type TEXT NOT NULL,
    from_state TEXT,
    to_state TEXT,
    reason_code TEXT,
    message TEXT,
    details_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS file_outbound_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    policy_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    file_id TEXT,
    permission_mode TEXT NOT NULL DEFAULT 'download',
    extract_code_hash BLOB,
    extract_code_display TEXT,
    extract_count_limit INTEGER NOT NULL DEFAULT 0,
    extract_count_used INTEGER NOT NULL DEFAULT 0,
    valid_from INTEGER,
    valid_until INTEGER,
    recipient_scope TEXT NOT NULL DEFAULT '{}',
    watermark_required INTEGER NOT NULL DEFAULT 0,
    encryption_required INTEGER NOT NULL DEFAULT 0,
    created_by INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    revoked_at INTEGER,
    approval_status TEXT,
    approval_request_id TEXT,
    approved_at INTEGER,
    rejected_at INTEGER,
    pending_change_json TEXT,
    pending_approval_request_id TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_file_outbound_policy_tenant_policy ON file_outbound_policy(tenant_id, policy_id);

CREATE INDEX IF NOT EXISTS idx_file_outbound_policy_task ON file_outbound_policy(tenant_id, task_id, file_id);

CREATE INDEX IF NOT EXISTS idx_file_outbound_policy_policy_id ON file_outbound_policy(policy_id);

CREATE INDEX IF NOT EXISTS idx_notification_file_outbound_owner ON file_outbound_policy(tenant_id, created_by, updated_at);

CREATE INDEX IF NOT EXISTS idx_file_outbound_pending_approval ON file_outbound_policy(tenant_id, pending_approval_request_id);

CREATE TABLE IF NOT EXISTS file_extract_grant (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    grant_id TEXT NOT NULL,
    policy_id TEXT NOT NULL,
    user_id INTEGER NOT NULL DEFAULT 0,
    task_id TEXT NOT NULL,
    file_id TEXT,
    remaining_count INTEGER NOT NULL DEFAULT 0,
    valid_until INTEGER,
    created_at INTEGER NOT NULL,
    consumed_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_file_extract_grant_lookup ON file_extract_grant(tenant_id, policy_id, user_id, task_id, created_at, id);

CREATE INDEX IF NOT EXISTS idx_file_extract_grant_grant ON file_extract_grant(tenant_id, grant_id);

CREATE TABLE IF NOT EXISTS file_extract_download_usage (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    policy_id TEXT NOT NULL,
    file_id TEXT NOT NULL,
    used_count INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, policy_id, file_id)
);

CREATE INDEX IF NOT EXISTS idx_file_extract_download_usage_policy ON file_extract_download_usage(tenant_id, policy_id);

CREATE TABLE IF NOT EXISTS filing_record (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    filing_id TEXT NOT NULL,
    filing_no TEXT NOT NULL,
    receiver_country TEXT NOT NULL DEFAULT '',
    receiver_endpoint TEXT NOT NULL DEFAULT '',
    traffic_limit INTEGER NOT NULL DEFAULT 0,
    valid_from INTEGER,
    valid_until INTEGER,
    status TEXT NOT NULL DEFAULT 'active',
    created_by INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_filing_record_tenant_filing ON filing_record(tenant_id, filing_id);

CREATE TABLE IF NOT EXISTS project_workspace (
    -- Workspaces and notification cursors.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    workspace_id TEXT NOT NULL,
    name TEXT NOT NULL,
    description TEXT,
    owner_user_id INTEGER NOT NULL,
    leader_user_id INTEGER,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    approved_at INTEGER,
    closed_at INTEGER,
    UNIQUE(corp_id, workspace_id)
);

CREATE INDEX IF NOT EXISTS idx_notification_workspace_owner ON project_workspace(tenant_id, owner_user_id, updated_at);

CREATE TABLE IF NOT EXISTS project_workspace_member (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    workspace_id TEXT NOT NULL,
    user_id INTEGER NOT NULL,
    member_role TEXT,
    status TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(corp_id, workspace_id, user_id)
);

CREATE INDEX IF NOT EXISTS idx_notification_workspace_member ON project_workspace_member(tenant_id, user_id, workspace_id, updated_at);

CREATE TABLE IF NOT EXISTS project_workspace_resource (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    workspace_id TEXT NOT NULL,
    resource_type TEXT NOT NULL,
    task_id TEXT,
    file_id TEXT,
    permission_mode TEXT NOT NULL DEFAULT 'read',
    created_by INTEGER,
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_project_workspace_resource_workspace ON project_workspace_resource(tenant_id, workspace_id, id);

CREATE TABLE IF NOT EXISTS user_notification_cursor (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    menu_key TEXT NOT NULL,
    cleared_at INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, user_id, menu_key)
);

CREATE INDEX IF NOT EXISTS idx_user_notification_cursor_owner ON user_notification_cursor(tenant_id, user_id, menu_key);

CREATE TABLE IF NOT EXISTS file_archive_policy (
    -- Archive and cache retention.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL UNIQUE,
    tenant_id INTEGER,
    enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)),
    archive_local_sends INTEGER NOT NULL DEFAULT 1 CHECK(archive_local_sends IN (0,1)),
    archive_cross_node_sends INTEGER NOT NULL DEFAULT 1 CHECK(archive_cross_node_sends IN (0,1)),
    updated_by INTEGER REFERENCES app_user(id),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_file_archive_policy_tenant ON file_archive_policy(tenant_id);

CREATE TABLE IF NOT EXISTS file_archive_record (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    archive_id TEXT NOT NULL,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL,
    file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL,
    task_id TEXT NOT NULL,
    display_no TEXT,
    file_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    src_node TEXT NOT NULL,
    dst_node TEXT,
    src_user TEXT,
    dst_user TEXT,
    archive_root TEXT NOT NULL,
    archive_rel_path TEXT,
    source_final_path TEXT,
    source_sha256 TEXT,
    archive_sha256 TEXT,
    capture_rel_path TEXT,
    capture_sha256 TEXT,
    capture_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
    archive_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
    captured_at INTEGER,
    recovered_at INTEGER,
    archive_started_at INTEGER,
    status TEXT NOT NULL DEFAULT 'captured',
    error_code TEXT,
    error_message TEXT,
    retry_count INTEGER NOT NULL DEFAULT 0,
    trigger_reason TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    archived_at INTEGER,
    deleted_at INTEGER,
    deleted_by INTEGER REFERENCES app_user(id),
    delete_reason TEXT,
    CHECK(status IN ('captured','queued','running','success','failed','skipped','deleted')),
    UNIQUE(tenant_id, archive_id),
    UNIQUE(tenant_id, task_id, file_id)
);

CREATE INDEX IF NOT EXISTS idx_file_archive_record_task ON file_archive_record(tenant_id, task_id, file_id);

CREATE INDEX IF NOT EXISTS idx_file_archive_record_status ON file_archive_record(tenant_id, status, updated_at);

CREATE INDEX IF NOT EXISTS idx_file_archive_record_archive_artifact ON file_archive_record(archive_artifact_id);

CREATE INDEX IF NOT EXISTS idx_file_archive_record_capture_artifact ON file_archive_record(capture_artifact_id);

CREATE INDEX IF NOT EXISTS idx_file_archive_record_file ON file_archive_record(file_pk, id);

CREATE INDEX IF NOT EXISTS idx_file_archive_record_tenant_updated ON file_archive_record(tenant_id, updated_at, id);

CREATE TABLE IF NOT EXISTS file_archive_relation (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS file_cache_retention_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL UNIQUE,
    tenant_id INTEGER,
    upload_cache_days INTEGER NOT NULL,
    download_cache_days INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_file_cache_retention_tenant ON file_cache_retention_policy(tenant_id);

CREATE TABLE IF NOT EXISTS audit_event (
    -- Audit trail, retention, legal holds, exports and alerting.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    severity TEXT NOT NULL DEFAULT 'info',
    corp_id TEXT,
    tenant_id INTEGER,
    node_id TEXT,
    user_id INTEGER,
    username TEXT,
    source_ip TEXT,
    task_id TEXT,
    file_id TEXT,
    src_node TEXT,
    dst_node TEXT,
    src_address TEXT,
    dst_address TEXT,
    status TEXT,
    error_code TEXT,
    details_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    event_category TEXT NOT NULL DEFAULT 'system' CHECK(event_category IN ('system','transfer')),
    action_key TEXT,
    target_fingerprint TEXT,
    request_identity TEXT,
    sensitivity_level TEXT NOT NULL DEFAULT 'normal' CHECK(sensitivity_level IN ('normal','sensitive','restricted'))
);

CREATE INDEX IF NOT EXISTS idx_audit_event_tenant_time ON audit_event(tenant_id, created_at, id);

CREATE INDEX IF NOT EXISTS idx_audit_event_tenant_task ON audit_event(tenant_id, task_id, created_at, id);

CREATE INDEX IF NOT EXISTS idx_audit_event_category_time ON audit_event(tenant_id, event_category, created_at DESC, id DESC);

CREATE INDEX IF NOT EXISTS idx_audit_event_request_identity ON audit_event(tenant_id, request_identity, action_key);

CREATE INDEX IF NOT EXISTS idx_audit_event_tenant_id ON audit_event(tenant_id, id);

CREATE TABLE IF NOT EXISTS audit_retention_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    category TEXT NOT NULL,
    severity TEXT NOT NULL DEFAULT '*',
    sensitivity_level TEXT NOT NULL DEFAULT '*',
    retention_days INTEGER NOT NULL DEFAULT 365,
    legal_hold INTEGER NOT NULL DEFAULT 0 CHECK(legal_hold IN (0,1)),
    updated_at INTEGER NOT NULL,
    UNIQUE(corp_id, category, severity, sensitivity_level)
);

CREATE INDEX IF NOT EXISTS idx_audit_retention_policy_tenant ON audit_retention_policy(tenant_id, category);

CREATE TABLE IF NOT EXISTS audit_legal_hold (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    hold_id TEXT NOT NULL UNIQUE,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    category TEXT NOT NULL DEFAULT '*',
    severity TEXT NOT NULL DEFAULT '*',
    sensitivity_level TEXT NOT NULL DEFAULT '*',
    criteria_json TEXT NOT NULL DEFAULT '{}',
    reason TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)),
    created_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
    released_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL,
    released_at INTEGER,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_audit_legal_hold_scope ON audit_legal_hold(tenant_id, active, category, severity, sensitivity_level, id);

CREATE TABLE IF NOT EXISTS audit_retention_run (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL UNIQUE,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    origin TEXT NOT NULL CHECK(origin IN ('manual','background')),
    state TEXT NOT NULL CHECK(state IN ('building','ready','executing','completed','failed')),
    high_water_event_id INTEGER NOT NULL DEFAULT 0,
    cursor_event_id INTEGER NOT NULL DEFAULT 0,
    cursor_alert_event_id INTEGER NOT NULL DEFAULT 0,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    candidate_bytes INTEGER NOT NULL DEFAULT 0,
    protected_count INTEGER NOT NULL DEFAULT 0,
    protected_bytes INTEGER NOT NULL DEFAULT 0,
    earliest_expiry_at INTEGER,
    deleted_count INTEGER NOT NULL DEFAULT 0,
    failure_code TEXT,
    created_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    completed_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_audit_retention_run_scope ON audit_retention_run(tenant_id, state, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS audit_retention_cursor (
    tenant_id INTEGER PRIMARY KEY REFERENCES tenant_corp(id) ON DELETE CASCADE,
    corp_id TEXT NOT NULL,
    last_event_id INTEGER NOT NULL DEFAULT 0,
    last_alert_event_id INTEGER NOT NULL DEFAULT 0,
    last_run_at INTEGER,
    last_status TEXT,
    last_error TEXT,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_export_job (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL UNIQUE,
    tenant_id INTEGER,
    enabled INTEGER NOT NULL DEFAULT 0,
    export_dir TEXT NOT NULL DEFAULT '',
    interval_seconds INTEGER NOT NULL DEFAULT 86400,
    last_export_at INTEGER,
    last_status TEXT,
    last_error TEXT,
    last_file TEXT,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS log_export_job (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL UNIQUE,
    tenant_id INTEGER,
    enabled INTEGER NOT NULL DEFAULT 0,
    export_dir TEXT NOT NULL DEFAULT '',
    interval_seconds INTEGER NOT NULL DEFAULT 86400,
    last_export_at INTEGER,
    last_status TEXT,
    last_error TEXT,
    last_file TEXT,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_alert_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')),
    enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),
    lookback_seconds INTEGER NOT NULL DEFAULT 2592000 CHECK(lookback_seconds BETWEEN 86400 AND 31536000),
    threshold INTEGER NOT NULL DEFAULT 5 CHECK(threshold BETWEEN 2 AND 100),
    window_seconds INTEGER NOT NULL DEFAULT 60 CHECK(window_seconds BETWEEN 10 AND 3600),
    cooldown_seconds INTEGER NOT NULL CHECK(cooldown_seconds BETWEEN 60 AND 604800),
    updated_by INTEGER REFERENCES app_user(id),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, rule_key)
);

CREATE INDEX IF NOT EXISTS idx_audit_alert_policy_corp ON audit_alert_policy(corp_id, rule_key);

CREATE TABLE IF NOT EXISTS audit_alert_event (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    alert_id TEXT NOT NULL UNIQUE,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')),
    user_id INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
    username TEXT,
    action_key TEXT,
    target_fingerprint TEXT,
    previous_source_network TEXT,
    source_network TEXT,
    occurrence_count INTEGER NOT NULL DEFAULT 1 CHECK(occurrence_count >= 1),
    first_seen_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    cooldown_until INTEGER NOT NULL,
    last_audit_event_id INTEGER REFERENCES audit_event(id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_audit_alert_event_scope ON audit_alert_event(tenant_id, last_seen_at DESC, id DESC);

CREATE INDEX IF NOT EXISTS idx_audit_alert_event_rule ON audit_alert_event(tenant_id, rule_key, last_seen_at DESC);

CREATE INDEX IF NOT EXISTS idx_audit_alert_event_tenant_id ON audit_alert_event(tenant_id, id);

CREATE INDEX IF NOT EXISTS idx_audit_alert_event_last_audit_event ON audit_alert_event(last_audit_event_id);

CREATE TABLE IF NOT EXISTS audit_alert_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')),
    subject_key TEXT NOT NULL,
    window_started_at INTEGER NOT NULL,
    occurrence_count INTEGER NOT NULL DEFAULT 0 CHECK(occurrence_count >= 0),
    first_seen_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    cooldown_until INTEGER NOT NULL DEFAULT 0,
    last_alert_event_id INTEGER REFERENCES audit_alert_event(id) ON DELETE SET NULL,
    context_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, rule_key, subject_key)
);

CREATE INDEX IF NOT EXISTS idx_audit_alert_state_window ON audit_alert_state(tenant_id, rule_key, window_started_at);

CREATE INDEX IF NOT EXISTS idx_audit_alert_state_last_alert_event ON audit_alert_state(last_alert_event_id);

CREATE TABLE IF NOT EXISTS audit_alert_cursor (
    worker_key TEXT PRIMARY KEY,
    last_audit_event_id INTEGER NOT NULL DEFAULT 0,
    last_run_at INTEGER,
    last_error TEXT,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_alert_lease (
    -- Which server runs the alert pass of a worker key: the holding instance (server_instance.instance_id), a
    -- random token of its process, when it took the lease and until when it stands, renewed by every pass it runs.
    worker_key TEXT PRIMARY KEY,
    holder_instance_id TEXT NOT NULL,
    lease_token TEXT NOT NULL,
    claimed_at INTEGER NOT NULL,
    lease_expires_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS access_policy (
    -- Access policies and rate limiting.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    policy_id TEXT NOT NULL,
    name TEXT NOT NULL,
    subject_type TEXT NOT NULL DEFAULT 'all',
    effect TEXT NOT NULL DEFAULT 'allow',
    conditions_json TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    priority INTEGER NOT NULL DEFAULT 1000,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    policy_version INTEGER NOT NULL DEFAULT 1 CHECK(policy_version >= 1),
    subject_key TEXT,
    action_key TEXT NOT NULL DEFAULT '*',
    source_ip TEXT,
    timezone TEXT NOT NULL DEFAULT 'UTC',
    schedule_json TEXT NOT NULL DEFAULT '{}',
    UNIQUE(corp_id, policy_id)
);

CREATE INDEX IF NOT EXISTS idx_access_policy_tenant ON access_policy(tenant_id, enabled, priority, id);
CREATE INDEX IF NOT EXISTS idx_access_policy_rules ON access_policy(tenant_id, enabled, priority, id)
    -- The access check before every tenant request reads the ordinary rules and only the caller's own per-user
    -- whitelist rows: the two partial indexes keep the whitelists of other users out of that read.
    WHERE NOT (policy_id LIKE 'USER-IP-%' AND subject_type='user' AND IFNULL(subject_key,'') GLOB '[0-9]*' AND NOT IFNULL(subject_key,'') GLOB '*[^0-9]*');
CREATE INDEX IF NOT EXISTS idx_access_policy_whitelist ON access_policy(tenant_id, enabled, subject_key)
    WHERE policy_id LIKE 'USER-IP-%' AND subject_type='user' AND IFNULL(subject_key,'') GLOB '[0-9]*' AND NOT IFNULL(subject_key,'') GLOB '*[^0-9]*';

CREATE TABLE IF NOT EXISTS route_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT,
    tenant_id INTEGER,
    created_at INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS rate_limit_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    policy_id TEXT NOT NULL,
    name TEXT NOT NULL,
    direction TEXT NOT NULL,
    subject_type TEXT NOT NULL DEFAULT 'all',
    limit_bytes_per_sec INTEGER,
    mode TEXT NOT NULL DEFAULT 'shared',
    schedule_json TEXT NOT NULL DEFAULT '{}',
    exception_json TEXT NOT NULL DEFAULT '{}',
    enabled INTEGER NOT NULL DEFAULT 1,
    priority INTEGER NOT NULL DEFAULT 1000,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    policy_version INTEGER NOT NULL DEFAULT 1 CHECK(policy_version >= 1),
    subject_key TEXT,
    metric TEXT NOT NULL DEFAULT 'bytes' CHECK(metric IN ('requests','bytes')),
    limit_value INTEGER NOT NULL DEFAULT 0 CHECK(limit_value >= 0),
    window_seconds INTEGER NOT NULL DEFAULT 1 CHECK(window_seconds > 0),
    timezone TEXT NOT NULL DEFAULT 'UTC',
    UNIQUE(corp_id, policy_id)
);

CREATE INDEX IF NOT EXISTS idx_rate_limit_policy_tenant ON rate_limit_policy(tenant_id, direction, enabled, priority, id);
CREATE INDEX IF NOT EXISTS idx_rate_limit_policy_order ON rate_limit_policy(tenant_id, enabled, priority, policy_id, id);

CREATE TABLE IF NOT EXISTS rate_limit_runtime (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    policy_id TEXT NOT NULL,
    subject_key TEXT NOT NULL,
    window_start INTEGER NOT NULL,
    request_count INTEGER NOT NULL DEFAULT 0,
    bytes_used INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL,
    UNIQUE(corp_id, policy_id, subject_key, window_start)
);

CREATE INDEX IF NOT EXISTS idx_rate_limit_runtime_window ON rate_limit_runtime(policy_id, window_start);

CREATE TABLE IF NOT EXISTS rate_limit_bucket (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    policy_id TEXT NOT NULL,
    subject_bucket TEXT NOT NULL,
    direction TEXT NOT NULL,
    metric TEXT NOT NULL CHECK(metric IN ('requests','bytes')),
    window_started_at INTEGER NOT NULL,
    consumed INTEGER NOT NULL DEFAULT 0 CHECK(consumed >= 0),
    expires_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at)
);

CREATE INDEX IF NOT EXISTS idx_rate_limit_bucket_expiry ON rate_limit_bucket(expires_at, id);

CREATE TABLE IF NOT EXISTS rate_limit_schedule (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    policy_id TEXT NOT NULL,
    subject_bucket TEXT NOT NULL,
    direction TEXT NOT NULL,
    next_available_at_ms INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, policy_id, subject_bucket, direction)
);

CREATE INDEX IF NOT EXISTS idx_rate_limit_schedule_stale ON rate_limit_schedule(next_available_at_ms, id);

CREATE TABLE IF NOT EXISTS rate_limit_transfer_lease (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    lease_id TEXT NOT NULL UNIQUE,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    direction TEXT NOT NULL CHECK(direction IN ('upload','download')),
    owner_type TEXT NOT NULL,
    owner_key TEXT NOT NULL,
    owner_process_id INTEGER NOT NULL CHECK(owner_process_id > 0),
    owner_process_identity TEXT NOT NULL,
    expected_bytes INTEGER NOT NULL CHECK(expected_bytes >= 0),
    bytes_per_second INTEGER NOT NULL CHECK(bytes_per_second > 0),
    state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active','released','expired')),
    expires_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    released_at INTEGER,
    release_reason TEXT,
    updated_at INTEGER NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_rate_limit_transfer_lease_active ON rate_limit_transfer_lease(tenant_id, direction) WHERE state='active';

CREATE INDEX IF NOT EXISTS idx_rate_limit_transfer_lease_expiry ON rate_limit_transfer_lease(state, expires_at, id);

CREATE INDEX IF NOT EXISTS idx_rate_limit_transfer_lease_request ON rate_limit_transfer_lease(lower(substr(owner_key, -35)));

CREATE INDEX IF NOT EXISTS idx_rate_limit_transfer_lease_finished ON rate_limit_transfer_lease(state, updated_at, id);

CREATE TABLE IF NOT EXISTS rate_limit_transfer_reservation (
    lease_id TEXT NOT NULL REFERENCES rate_limit_transfer_lease(lease_id) ON DELETE CASCADE,
    policy_id TEXT NOT NULL,
    subject_bucket TEXT NOT NULL,
    direction TEXT NOT NULL,
    limit_value INTEGER NOT NULL CHECK(limit_value > 0),
    window_seconds INTEGER NOT NULL CHECK(window_seconds > 0),
    reserved_from_ms INTEGER NOT NULL,
    reserved_until_ms INTEGER NOT NULL,
    PRIMARY KEY(lease_id, policy_id, subject_bucket, direction)
);

CREATE INDEX IF NOT EXISTS idx_rate_limit_transfer_reservation_schedule ON rate_limit_transfer_reservation(policy_id, subject_bucket, direction, reserved_until_ms);

CREATE TABLE IF NOT EXISTS storage_volume_state (
    -- Storage capacity, reservations and quotas.
    volume_key TEXT NOT NULL PRIMARY KEY,
    volume_role TEXT NOT NULL,
    root_path TEXT,
    device_id TEXT,
    file_system_type TEXT,
    state TEXT NOT NULL,
    bytes_total INTEGER NOT NULL DEFAULT 0,
    bytes_available INTEGER NOT NULL DEFAULT 0,
    inodes_available INTEGER,
    stop_line_bytes INTEGER NOT NULL DEFAULT 0,
    recovery_line_bytes INTEGER NOT NULL DEFAULT 0,
    reserve_target_bytes INTEGER NOT NULL DEFAULT 0,
    reserve_allocated_bytes INTEGER NOT NULL DEFAULT 0,
    reserve_target_inodes INTEGER NOT NULL DEFAULT 0,
    reserve_allocated_inodes INTEGER NOT NULL DEFAULT 0,
    state_since INTEGER NOT NULL DEFAULT 0,
    above_recovery_since INTEGER,
    last_error TEXT,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS storage_reservation (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    reservation_id TEXT NOT NULL,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER,
    operation_type TEXT NOT NULL,
    owner_type TEXT NOT NULL,
    owner_key TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    volume_key TEXT NOT NULL,
    volume_role TEXT NOT NULL,
    granted_bytes INTEGER NOT NULL DEFAULT 0 CHECK(granted_bytes >= 0),
    consumed_bytes INTEGER NOT NULL DEFAULT 0 CHECK(consumed_bytes >= 0),
    reserved_bytes INTEGER NOT NULL DEFAULT 0 CHECK(reserved_bytes >= 0),
    reserved_inodes INTEGER NOT NULL DEFAULT 0 CHECK(reserved_inodes >= 0),
    state TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    committed_at INTEGER,
    released_at INTEGER,
    release_reason TEXT,
    margin_bytes INTEGER NOT NULL DEFAULT 0 CHECK(margin_bytes >= 0),
    UNIQUE(tenant_id, idempotency_key, volume_key, volume_role)
);

CREATE INDEX IF NOT EXISTS idx_storage_reservation_id ON storage_reservation(reservation_id, id);

CREATE INDEX IF NOT EXISTS idx_storage_reservation_volume ON storage_reservation(volume_key, state, expires_at);

CREATE INDEX IF NOT EXISTS idx_storage_reservation_tenant ON storage_reservation(tenant_id, state, expires_at);

CREATE INDEX IF NOT EXISTS idx_storage_reservation_active ON storage_reservation(reservation_id) WHERE state = 'active';

CREATE INDEX IF NOT EXISTS idx_task_storage_reservation ON task(storage_reservation_id);

CREATE TABLE IF NOT EXISTS tenant_storage_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL UNIQUE,
    quota_bytes INTEGER NOT NULL DEFAULT 1073741824 CHECK(quota_bytes >= 1),
    incomplete_upload_days INTEGER NOT NULL DEFAULT 1 CHECK(incomplete_upload_days BETWEEN 1 AND 7),
    pending_approval_file_days INTEGER NOT NULL DEFAULT 7 CHECK(pending_approval_file_days BETWEEN 1 AND 30),
    completed_file_days INTEGER NOT NULL DEFAULT 7 CHECK(completed_file_days BETWEEN 1 AND 30),
    cross_node_capacity_wait_days INTEGER NOT NULL DEFAULT 7 CHECK(cross_node_capacity_wait_days BETWEEN 1 AND 30),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS account_storage_policy (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    limit_bytes INTEGER CHECK(limit_bytes IS NULL OR limit_bytes >= 0),
    revision INTEGER NOT NULL DEFAULT 1 CHECK(revision >= 1),
    updated_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, user_id)
);

CREATE INDEX IF NOT EXISTS idx_account_storage_policy_tenant ON account_storage_policy(tenant_id, user_id);

CREATE TABLE IF NOT EXISTS account_content_holding (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    content_object_id INTEGER NOT NULL REFERENCES content_object(id) ON DELETE CASCADE,
    logical_size INTEGER NOT NULL CHECK(logical_size >= 0),
    state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active','released')),
    source_summary_json TEXT NOT NULL DEFAULT '{}',
    first_held_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    released_at INTEGER,
    UNIQUE(tenant_id, user_id, content_object_id)
);

CREATE INDEX IF NOT EXISTS idx_account_content_holding_usage ON account_content_holding(tenant_id, user_id, state, content_object_id);

CREATE TABLE IF NOT EXISTS account_storage_reservation (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    reservation_id TEXT NOT NULL,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
    operation_type TEXT NOT NULL,
    owner_type TEXT NOT NULL,
    owner_key TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    payload_digest TEXT NOT NULL,
    task_pk INTEGER REFERENCES task(id) ON DELETE CASCADE,
    granted_bytes INTEGER NOT NULL CHECK(granted_bytes >= 0),
    reserved_bytes INTEGER NOT NULL CHECK(reserved_bytes >= 0),
    state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active','committed','released','expired','failed')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    committed_at INTEGER,
    released_at INTEGER,
    release_reason TEXT,
    CHECK(reserved_bytes <= granted_bytes),
    UNIQUE(reservation_id, user_id),
    UNIQUE(tenant_id, operation_type, idempotency_key, user_id)
);

CREATE INDEX IF NOT EXISTS idx_account_storage_reservation_active ON account_storage_reservation(tenant_id, user_id, state, expires_at);

CREATE INDEX IF NOT EXISTS idx_account_storage_reservation_task ON account_storage_reservation(task_pk, state, user_id);

CREATE INDEX IF NOT EXISTS idx_account_storage_reservation_due ON account_storage_reservation(tenant_id, expires_at) WHERE state = 'active';

CREATE TABLE IF NOT EXISTS account_holding_tenant_reconciled (
    -- One row per tenant whose holdings were derived from its references and are current but for the changes
    -- listed in account_holding_change. Changes that cannot be named by user and content object (an object
    -- resized or deleted) delete the row instead, and so does the tenant's next reference expiry: recheck_at is
    -- the earliest expiry of an active reference of the tenant when the row was written (NULL: none expires).
    tenant_id INTEGER PRIMARY KEY REFERENCES tenant_corp(id) ON DELETE CASCADE,
    reconciled_at INTEGER NOT NULL,
    recheck_at INTEGER
);

CREATE TABLE IF NOT EXISTS account_holding_change (
    -- A (user, content object) pair of a reconciled tenant whose references, library entry, finished task file
    -- or holding changed since. content_object_id NULL names all of the user's holdings and the user's policy
    -- row. Written by triggers, only for tenants with an account_holding_tenant_reconciled row. The tenant's next
    -- reconciliation brings the named holdings up to date and deletes its rows.
    id INTEGER PRIMARY KEY,
    tenant_id INTEGER NOT NULL,
    user_id INTEGER NOT NULL,
    content_object_id INTEGER
);

CREATE INDEX IF NOT EXISTS idx_account_holding_change_tenant ON account_holding_change(tenant_id, user_id, content_object_id);

CREATE TABLE IF NOT EXISTS content_object (
    -- Content ledger: logical contents, their stored artifacts, the
    -- references that keep them, leases, cleanup runs, plans and inventory.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    object_id TEXT NOT NULL UNIQUE,
    corp_id TEXT,
    tenant_id INTEGER,
    node_id TEXT DEFAULT '',
    logical_size INTEGER NOT NULL DEFAULT 0,
    sha256 TEXT,
    hash_scheme TEXT NOT NULL DEFAULT 'whole-sha256-v0',
    origin_kind TEXT NOT NULL,
    origin_key TEXT NOT NULL,
    lineage_key TEXT,
    state TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_content_object_origin ON content_object(tenant_id, origin_kind, origin_key);

CREATE INDEX IF NOT EXISTS idx_content_object_state ON content_object(state, id);

CREATE TABLE IF NOT EXISTS content_artifact (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    artifact_id TEXT NOT NULL UNIQUE,
    content_object_id INTEGER NOT NULL,
    corp_id TEXT,
    tenant_id INTEGER,
    file_pk INTEGER,
    artifact_type TEXT NOT NULL,
    relative_path TEXT NOT NULL DEFAULT '',
    external_path TEXT NOT NULL DEFAULT '',
    volume_role TEXT NOT NULL DEFAULT 'data',
    physical_accounting TEXT NOT NULL DEFAULT 'file',
    physical_size INTEGER NOT NULL DEFAULT 0 CHECK(physical_size >= 0),
    sha256 TEXT,
    manifest_state TEXT NOT NULL DEFAULT 'unknown',
    state TEXT NOT NULL DEFAULT 'unknown',
    sole_retry_source INTEGER NOT NULL DEFAULT 0 CHECK(sole_retry_source IN (0,1)),
    error_code TEXT,
    version INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    committed_at INTEGER,
    verified_at INTEGER,
    last_used_at INTEGER,
    deleted_at INTEGER,
    UNIQUE(content_object_id, artifact_type, relative_path, external_path)
);

CREATE INDEX IF NOT EXISTS idx_content_artifact_file ON content_artifact(file_pk, artifact_type, state);

CREATE INDEX IF NOT EXISTS idx_content_artifact_tenant_state ON content_artifact(tenant_id, state, id);

CREATE INDEX IF NOT EXISTS idx_content_artifact_live_type_object ON content_artifact(artifact_type, content_object_id) WHERE state NOT IN ('deleted','deleting','reclaimable');

CREATE TABLE IF NOT EXISTS content_reference (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    reference_id TEXT NOT NULL UNIQUE,
    content_object_id INTEGER NOT NULL,
    corp_id TEXT,
    tenant_id INTEGER,
    reference_type TEXT NOT NULL,
    reference_key TEXT NOT NULL,
    owner_user_id INTEGER,
    task_pk INTEGER,
    file_pk INTEGER,
    active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    expires_at INTEGER,
    revoked_at INTEGER,
    revoke_reason TEXT,
    policy_snapshot_json TEXT NOT NULL DEFAULT '{}',
    UNIQUE(content_object_id, reference_type, reference_key)
);

CREATE INDEX IF NOT EXISTS idx_content_reference_task ON content_reference(task_pk, reference_type, active);

CREATE INDEX IF NOT EXISTS idx_content_reference_owner ON content_reference(tenant_id, owner_user_id, active);

CREATE INDEX IF NOT EXISTS idx_content_reference_expiry ON content_reference(tenant_id, expires_at) WHERE active = 1 AND expires_at IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_content_reference_file ON content_reference(file_pk) WHERE file_pk IS NOT NULL;

CREATE INDEX IF NOT EXISTS idx_content_reference_key ON content_reference(tenant_id, reference_type, reference_key);

CREATE INDEX IF NOT EXISTS idx_content_reference_active_expiry ON content_reference(expires_at) WHERE active=1;

CREATE INDEX IF NOT EXISTS idx_content_reference_object_owner ON content_reference(content_object_id, owner_user_id) WHERE owner_user_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS processing_lease (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    lease_id TEXT NOT NULL UNIQUE,
    content_object_id INTEGER NOT NULL,
    artifact_id INTEGER,
    corp_id TEXT,
    tenant_id INTEGER,
    lease_type TEXT NOT NULL,
    owner_type TEXT NOT NULL,
    owner_key TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active','released','expired')),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    heartbeat_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    released_at INTEGER,
    release_reason TEXT,
    owner_node_id TEXT,
    owner_process_id INTEGER
);

CREATE INDEX IF NOT EXISTS idx_processing_lease_object ON processing_lease(content_object_id, state, expires_at);

CREATE INDEX IF NOT EXISTS idx_processing_lease_owner ON processing_lease(owner_type, owner_key, state);

CREATE INDEX IF NOT EXISTS idx_processing_lease_active_expiry ON processing_lease(expires_at) WHERE state='active';

CREATE TABLE IF NOT EXISTS server_instance (
    -- One row per server process that served this database: made at its start, its heartbeat renewed from a
    -- thread of its own, ended (ended_at, ended_reason) by any instance once the heartbeat is older than the
    -- timeout, or by an instance of the same host and pid namespace once the process is gone.
    instance_id TEXT PRIMARY KEY,
    node_id TEXT NOT NULL,
    host_id TEXT NOT NULL,
    host_name TEXT NOT NULL,
    pid_namespace TEXT NOT NULL DEFAULT '',
    pid INTEGER NOT NULL,
    process_start TEXT NOT NULL DEFAULT '',
    started_at INTEGER NOT NULL,
    heartbeat_at INTEGER NOT NULL,
    version TEXT NOT NULL DEFAULT '',
    listen_address TEXT NOT NULL DEFAULT '',
    ended_at INTEGER,
    ended_reason TEXT
);

CREATE INDEX IF NOT EXISTS idx_server_instance_node ON server_instance(node_id, ended_at);

CREATE TABLE IF NOT EXISTS maintenance_cleanup_run (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL UNIQUE,
    mode TEXT NOT NULL,
    status TEXT NOT NULL,
    cursor_before TEXT NOT NULL DEFAULT '{}',
    cursor_after TEXT,
    pages_scanned INTEGER NOT NULL DEFAULT 0,
    rows_scanned INTEGER NOT NULL DEFAULT 0,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    protected_count INTEGER NOT NULL DEFAULT 0,
    candidate_bytes INTEGER NOT NULL DEFAULT 0,
    released_bytes INTEGER NOT NULL DEFAULT 0,
    protected_reasons_json TEXT NOT NULL DEFAULT '{}',
    error_code TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER,
    protected_bytes INTEGER NOT NULL DEFAULT 0,
    job_key TEXT NOT NULL DEFAULT 'content_lifecycle',
    corp_id TEXT NOT NULL DEFAULT '',
    tenant_id INTEGER NOT NULL DEFAULT 0 CHECK(tenant_id >= 0)
);

CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_run_job_created ON maintenance_cleanup_run(job_key, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS maintenance_scan_cursor (
    job_key TEXT NOT NULL PRIMARY KEY,
    task_pk INTEGER NOT NULL DEFAULT 0,
    file_pk INTEGER NOT NULL DEFAULT 0,
    artifact_id INTEGER NOT NULL DEFAULT 0,
    wrapped_count INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS maintenance_cleanup_item (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    artifact_id INTEGER NOT NULL,
    artifact_version INTEGER NOT NULL DEFAULT 0,
    eligible INTEGER NOT NULL DEFAULT 0 CHECK(eligible IN (0,1)),
    artifact_type TEXT NOT NULL DEFAULT '',
    candidate_bytes INTEGER NOT NULL DEFAULT 0,
    protected_reasons_json TEXT NOT NULL DEFAULT '[]',
    reclaim_action TEXT NOT NULL DEFAULT '',
    execution_status TEXT NOT NULL DEFAULT 'pending',
    execution_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(run_id, artifact_id)
);

CREATE TABLE IF NOT EXISTS maintenance_cleanup_plan (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plan_id TEXT NOT NULL UNIQUE,
    job_key TEXT NOT NULL,
    corp_id TEXT NOT NULL DEFAULT '',
    tenant_id INTEGER NOT NULL DEFAULT 0 CHECK(tenant_id >= 0),
    origin TEXT NOT NULL CHECK(origin IN ('manual','background')),
    state TEXT NOT NULL CHECK(state IN ('building','ready','executing','completed','completed_with_failures','failed','superseded')),
    artifact_high_water_id INTEGER NOT NULL DEFAULT 0,
    scan_cursor_artifact_id INTEGER NOT NULL DEFAULT 0,
    execution_cursor_item_id INTEGER NOT NULL DEFAULT 0,
    rows_scanned INTEGER NOT NULL DEFAULT 0,
    candidate_count INTEGER NOT NULL DEFAULT 0,
    candidate_bytes INTEGER NOT NULL DEFAULT 0,
    protected_count INTEGER NOT NULL DEFAULT 0,
    protected_bytes INTEGER NOT NULL DEFAULT 0,
    untracked_protected_bytes INTEGER NOT NULL DEFAULT 0,
    released_count INTEGER NOT NULL DEFAULT 0,
    released_bytes INTEGER NOT NULL DEFAULT 0,
    stale_count INTEGER NOT NULL DEFAULT 0,
    failed_count INTEGER NOT NULL DEFAULT 0,
    candidate_digest TEXT NOT NULL DEFAULT '',
    protected_reasons_json TEXT NOT NULL DEFAULT '{}',
    actor TEXT NOT NULL DEFAULT '',
    error_code TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    ready_at INTEGER,
    started_at INTEGER,
    finished_at INTEGER
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_maintenance_cleanup_plan_active ON maintenance_cleanup_plan(job_key) WHERE state IN ('building','ready','executing');

CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_plan_scope ON maintenance_cleanup_plan(tenant_id, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS maintenance_cleanup_plan_item (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    plan_id TEXT NOT NULL REFERENCES maintenance_cleanup_plan(plan_id) ON DELETE CASCADE,
    artifact_id INTEGER NOT NULL REFERENCES content_artifact(id) ON DELETE RESTRICT,
    artifact_version INTEGER NOT NULL,
    artifact_type TEXT NOT NULL,
    locator_digest TEXT NOT NULL,
    candidate_bytes INTEGER NOT NULL DEFAULT 0,
    eligible INTEGER NOT NULL CHECK(eligible IN (0,1)),
    protected_reasons_json TEXT NOT NULL DEFAULT '[]',
    reclaim_action TEXT NOT NULL,
    execution_status TEXT NOT NULL DEFAULT 'pending' CHECK(execution_status IN ('pending','released','protected','stale','failed')),
    execution_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(plan_id, artifact_id)
);

CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_plan_item_execute ON maintenance_cleanup_plan_item(plan_id, eligible, execution_status, id);

CREATE TABLE IF NOT EXISTS storage_inventory_scan (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scan_id TEXT NOT NULL UNIQUE,
    job_key TEXT NOT NULL,
    corp_id TEXT NOT NULL DEFAULT '',
    tenant_id INTEGER,
    state TEXT NOT NULL CHECK(state IN ('reconciling','ready','failed','paused')),
    generation INTEGER NOT NULL DEFAULT 1,
    data_cursor TEXT NOT NULL DEFAULT '',
    archive_cursor TEXT NOT NULL DEFAULT '',
    rows_scanned INTEGER NOT NULL DEFAULT 0,
    tracked_bytes INTEGER NOT NULL DEFAULT 0,
    untracked_protected_bytes INTEGER NOT NULL DEFAULT 0,
    conflict_bytes INTEGER NOT NULL DEFAULT 0,
    error_code TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_storage_inventory_scan_scope ON storage_inventory_scan(tenant_id, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS storage_inventory_entry (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scan_id TEXT NOT NULL REFERENCES storage_inventory_scan(scan_id) ON DELETE CASCADE,
    corp_id TEXT NOT NULL DEFAULT '',
    tenant_id INTEGER REFERENCES tenant_corp(id) ON DELETE CASCADE,
    volume_role TEXT NOT NULL CHECK(volume_role IN ('data','archive','database','logs','temporary','unknown')),
    relative_locator TEXT NOT NULL,
    locator_digest TEXT NOT NULL,
    artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
    classification TEXT NOT NULL CHECK(classification IN ('tracked','untracked_protected','conflict')),
    physical_size INTEGER NOT NULL DEFAULT 0 CHECK(physical_size >= 0),
    file_count INTEGER NOT NULL DEFAULT 1 CHECK(file_count >= 0),
    exists_now INTEGER NOT NULL DEFAULT 1 CHECK(exists_now IN (0,1)),
    protected_reason TEXT,
    observed_mtime INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    resolved_at INTEGER,
    UNIQUE(scan_id, volume_role, relative_locator)
);

CREATE INDEX IF NOT EXISTS idx_storage_inventory_entry_scope ON storage_inventory_entry(tenant_id, classification, exists_now, id);

CREATE INDEX IF NOT EXISTS idx_storage_inventory_entry_artifact ON storage_inventory_entry(artifact_id, exists_now);

CREATE TABLE IF NOT EXISTS object_storage_recipient (
    -- Delivery to object storage: recipients, sealed credentials, jobs.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    recipient_id TEXT NOT NULL,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    node_id TEXT NOT NULL,
    name TEXT NOT NULL,
    endpoint TEXT NOT NULL,
    endpoint_origin TEXT NOT NULL,
    resolved_addresses_json TEXT NOT NULL DEFAULT '[]',
    endpoint_validation_version INTEGER NOT NULL DEFAULT 1 CHECK(endpoint_validation_version >= 1),
    region TEXT NOT NULL,
    bucket TEXT NOT NULL,
    object_prefix TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)),
    config_version INTEGER NOT NULL DEFAULT 1 CHECK(config_version >= 1),
    created_by INTEGER NOT NULL REFERENCES app_user(id),
    updated_by INTEGER NOT NULL REFERENCES app_user(id),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, node_id, recipient_id),
    UNIQUE(tenant_id, node_id, name)
);

CREATE INDEX IF NOT EXISTS idx_object_storage_recipient_options ON object_storage_recipient(tenant_id, node_id, enabled, name);

CREATE TABLE IF NOT EXISTS object_storage_recipient_secret (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    recipient_pk INTEGER NOT NULL UNIQUE REFERENCES object_storage_recipient(id) ON DELETE CASCADE,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    key_version INTEGER NOT NULL DEFAULT 1 CHECK(key_version >= 1),
    nonce BLOB NOT NULL,
    ciphertext BLOB NOT NULL,
    authentication_tag BLOB NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS object_delivery_job (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id TEXT NOT NULL UNIQUE,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
    task_pk INTEGER NOT NULL UNIQUE REFERENCES task(id) ON DELETE CASCADE,
    recipient_pk INTEGER NOT NULL REFERENCES object_storage_recipient(id),
    recipient_id TEXT NOT NULL,
    recipient_version INTEGER NOT NULL,
    target_snapshot_json TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued' CHECK(status IN ('queued','running','retry_wait','partial','succeeded','failed','cancelled')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    max_attempts INTEGER NOT NULL DEFAULT 5 CHECK(max_attempts > 0),
    next_retry_at INTEGER,
    lease_owner TEXT,
    lease_token TEXT,
    lease_expires_at INTEGER,
    cancel_requested_at INTEGER,
    error_code TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER
);

CREATE INDEX IF NOT EXISTS idx_object_delivery_job_pending ON object_delivery_job(status, next_retry_at, lease_expires_at, id);

CREATE TABLE IF NOT EXISTS object_delivery_file (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    delivery_job_id INTEGER NOT NULL REFERENCES object_delivery_job(id) ON DELETE CASCADE,
    file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE,
    file_id TEXT NOT NULL,
    object_key TEXT NOT NULL,
    safe_file_name TEXT NOT NULL,
    content_object_id INTEGER NOT NULL REFERENCES content_object(id),
    expected_size INTEGER NOT NULL CHECK(expected_size >= 0),
    expected_sha256 TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued' CHECK(status IN ('queued','uploading','verifying','succeeded','failed','cancelled')),
    upload_id TEXT,
    part_size INTEGER NOT NULL DEFAULT 8388608 CHECK(part_size >= 5242880),
    uploaded_bytes INTEGER NOT NULL DEFAULT 0 CHECK(uploaded_bytes >= 0),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_retry_at INTEGER,
    remote_etag TEXT,
    remote_checksum_sha256 TEXT,
    multipart_cleanup_pending INTEGER NOT NULL DEFAULT 0 CHECK(multipart_cleanup_pending IN (0,1)),
    export_policy_id TEXT,
    export_count_consumed_at INTEGER,
    error_code TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER,
    UNIQUE(delivery_job_id, file_pk),
    UNIQUE(delivery_job_id, object_key)
);

CREATE INDEX IF NOT EXISTS idx_object_delivery_file_pending ON object_delivery_file(delivery_job_id, status, next_retry_at, id);

CREATE TABLE IF NOT EXISTS object_delivery_part (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    delivery_file_id INTEGER NOT NULL REFERENCES object_delivery_file(id) ON DELETE CASCADE,
    part_number INTEGER NOT NULL CHECK(part_number > 0),
    byte_offset INTEGER NOT NULL CHECK(byte_offset >= 0),
    byte_length INTEGER NOT NULL CHECK(byte_length > 0),
    sha256 TEXT NOT NULL,
    remote_etag TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','uploading','completed','failed')),
    attempt_count INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    completed_at INTEGER,
    UNIQUE(delivery_file_id, part_number)
);

CREATE INDEX IF NOT EXISTS idx_object_delivery_part_state ON object_delivery_part(delivery_file_id, status, part_number);

CREATE TABLE IF NOT EXISTS tenant_module_capability (
    -- Optional modules per tenant, their providers, health and audit trail.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview')),
    enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)),
    config_json TEXT NOT NULL DEFAULT '{}',
    updated_by INTEGER REFERENCES app_user(id),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, module_key)
);

CREATE INDEX IF NOT EXISTS idx_tenant_module_capability_corp ON tenant_module_capability(corp_id, module_key);

CREATE TABLE IF NOT EXISTS module_provider_config (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview')),
    provider_key TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'configured',
    config_summary_json TEXT NOT NULL DEFAULT '{}',
    updated_by INTEGER REFERENCES app_user(id),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(tenant_id, module_key, provider_key)
);

CREATE INDEX IF NOT EXISTS idx_module_provider_config_lookup ON module_provider_config(tenant_id, module_key, status);

CREATE TABLE IF NOT EXISTS module_health_record (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview')),
    provider_key TEXT NOT NULL,
    health_status TEXT NOT NULL,
    reason_code TEXT,
    message TEXT,
    details_json TEXT NOT NULL DEFAULT '{}',
    checked_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    CHECK(health_status IN ('unknown','healthy','degraded','unavailable','disabled','unauthorized','misconfigured'))
);

CREATE INDEX IF NOT EXISTS idx_module_health_latest ON module_health_record(tenant_id, module_key, checked_at DESC);

CREATE TABLE IF NOT EXISTS module_audit_event (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    corp_id TEXT NOT NULL,
    tenant_id INTEGER NOT NULL,
    module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview')),
    event_type TEXT NOT NULL,
    status TEXT NOT NULL,
    reason_code TEXT,
    actor_user_id INTEGER,
    actor_username TEXT,
    details_json TEXT NOT NULL DEFAULT '{}',
    created_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_module_audit_event_lookup ON module_audit_event(tenant_id, module_key, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_module_audit_event_recent ON module_audit_event(tenant_id, created_at DESC, id DESC);

CREATE TABLE IF NOT EXISTS supervision_node (
    -- Supervision: registered child nodes, sync state and the pulled logs.
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    node_id TEXT NOT NULL UNIQUE,
    node_type TEXT NOT NULL,
    parent_node_id TEXT NOT NULL,
    corp_id TEXT,
    display_name TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS supervision_sync_status (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    child_node_id TEXT NOT NULL,
    child_node_type TEXT NOT NULL,
    scope_corp_id TEXT NOT NULL DEFAULT '',
    last_watermark INTEGER,
    last_attempt_at INTEGER,
    last_success_at INTEGER,
    last_failure_at INTEGER,
    last_error TEXT NOT NULL DEFAULT '',
    retry_count INTEGER NOT NULL DEFAULT 0,
    stale INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_sync_from INTEGER,
    last_sync_to INTEGER,
    last_row_count INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE(child_node_id, child_node_type, scope_corp_id)
);

CREATE TABLE IF NOT EXISTS supervision_log_cache (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    source_park_node_id TEXT,
    source_park_name TEXT,
    source_enterprise_node_id TEXT NOT NULL,
    source_enterprise_name TEXT,
    corp_id TEXT NOT NULL,
    source_task_id TEXT NOT NULL,
    display_no TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER,
    stage TEXT,
    status TEXT,
    src_node TEXT,
    dst_node TEXT,
    src_user TEXT,
    dst_user TEXT,
    dst_type TEXT,
    src_address TEXT,
    dst_address TEXT,
    receiver_party TEXT,
    subject TEXT,
    file_cnt INTEGER NOT NULL DEFAULT 0,
    total_size INTEGER NOT NULL DEFAULT 0,
    last_pulled_at INTEGER NOT NULL,
    first_seen_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    raw_json TEXT NOT NULL DEFAULT '{}',
    UNIQUE(source_enterprise_node_id, corp_id, source_task_id)
);

CREATE INDEX IF NOT EXISTS idx_supervision_log_cache_time ON supervision_log_cache(created_at, id);

CREATE TABLE IF NOT EXISTS supervision_log_file_cache (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_cache_id INTEGER NOT NULL REFERENCES supervision_log_cache(id) ON DELETE CASCADE,
    source_enterprise_node_id TEXT NOT NULL,
    corp_id TEXT NOT NULL,
    source_task_id TEXT NOT NULL,
    source_file_id TEXT NOT NULL,
    name TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    chunk_size INTEGER NOT NULL DEFAULT 0,
    chunk_cnt INTEGER NOT NULL DEFAULT 0,
    chunk_fin_cnt INTEGER NOT NULL DEFAULT 0,
    stage TEXT,
    status TEXT,
    sha256_hex TEXT,
    hash_base58 TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER,
    last_pulled_at INTEGER NOT NULL,
    raw_json TEXT NOT NULL DEFAULT '{}'
);

CREATE INDEX IF NOT EXISTS idx_supervision_log_file_cache_task ON supervision_log_file_cache(task_cache_id, id);

INSERT OR IGNORE INTO permission(permission_key, name, category, description, assignable_scope, deployment_mode, created_at) VALUES
    -- Permission rows that schema steps add on upgraded databases.  The
    -- runtime seeding refreshes the texts of the whole catalogue.
    ('audit:alert_manage', '审计告警规则管理', 'audit', '配置本企业的登录来源变化和重复操作告警规则', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('audit:retention_manage', '审计保留策略管理', 'audit', '配置本企业审计事件的保留期限', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('audit:legal_hold_manage', '审计法定保留管理', 'audit', '创建和解除本企业审计事件的法定保留', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('policy:manage', '访问与限速策略管理', 'policy', '管理本企业访问控制和传输限速策略', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('user:manage', '用户与租户角色管理', 'organization', '管理本企业用户、目录和租户角色', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('audit:read', '审计日志查看', 'audit', '查看本企业审计日志和告警事件', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('node:manage', '节点管理', 'platform', '管理平台节点和节点安全配置', 'platform', 'saas', CAST(strftime('%s','now') AS INTEGER)),
    ('supervision:read', '监管信息查看', 'platform', '查看监管节点信息', 'platform', 'saas', CAST(strftime('%s','now') AS INTEGER)),
    ('supervision:manage', '监管节点管理', 'platform', '管理监管节点', 'platform', 'saas', CAST(strftime('%s','now') AS INTEGER)),
    ('route:storage-management', '存储管理页面', 'files', '访问本地存储卷、企业配额与生命周期清理页面', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('menu:storage-management', '存储管理菜单', 'files', '在主导航显示存储管理入口', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('object-storage-recipient:manage', '对象存储接收方管理', 'files', '管理本企业当前节点的对象存储接收方和凭据', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER)),
    ('object-storage-recipient:send', '对象存储投递', 'files', '将已审批且通过安全检查的文件投递到启用的对象存储接收方', 'tenant', 'any', CAST(strftime('%s','now') AS INTEGER));
