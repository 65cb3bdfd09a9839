// The statements that copy the security plans and facts of a clone's files in one go, each walking a bound JSON
// array of the files (vyrn_security_plan.cpp). Every number read from the array is cast to the number it names,
// which PostgreSQL reads as text. Internal to cpp/security.
#pragma once

namespace security_clone_sql {

// From the template task's files to the target's. Binds: :target, :template, :map ([[template file, target file,
// archive waiting details or null], ...]), :now, and :waiting in the facts.
inline constexpr char kTemplatePlans[] =
    "INSERT INTO file_security_processing_plan(task_pk, file_pk, plan_version, configuration_epoch, "
    "configuration_snapshot_json, created_at) SELECT :target, CAST(m.value->>1 AS BIGINT), p.plan_version, "
    "p.configuration_epoch, p.configuration_snapshot_json, :now FROM {json_rows(:map, m)} {ordered_join} "
    "file_security_processing_plan p ON p.file_pk=CAST(m.value->>0 AS BIGINT) AND p.task_pk=:template ORDER BY m.key";
// The joins run in the order written: each file's new plan is found once, not once for each of its stages.
inline constexpr char kTemplateStages[] =
    "INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, applicable, dependencies_json, "
    "stage_configuration_json, created_at) SELECT np.id, s.step_key, s.ordinal, s.applicable, "
    "s.dependencies_json, s.stage_configuration_json, :now FROM {json_rows(:map, m)} {ordered_join} "
    "file_security_processing_plan tp ON tp.file_pk=CAST(m.value->>0 AS BIGINT) AND tp.task_pk=:template "
    "{ordered_join} file_security_processing_plan np ON np.file_pk=CAST(m.value->>1 AS BIGINT) AND "
    "np.task_pk=:target {ordered_join} "
    "file_security_processing_plan_stage s ON s.plan_pk=tp.id ORDER BY m.key, s.id";
// Per file its inherited facts as the template holds them (later steps of the template's delivery write only its
// ledger, scan and archive facts), then the archive stage's waiting fact, written now.
inline constexpr char kTemplateFacts[] =
    "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, reason_code, message, "
    "details_json, started_at, finished_at, updated_at) SELECT :target, file, step_key, status, provider, "
    "reason_code, message, details_json, started_at, finished_at, updated_at FROM (SELECT m.key AS k, 0 AS "
    "part, f.id AS o, CAST(m.value->>1 AS BIGINT) AS file, f.step_key, f.status, f.provider, f.reason_code, "
    "f.message, f.details_json, f.started_at, f.finished_at, f.updated_at FROM {json_rows(:map, m)} {ordered_join} "
    "task_security_processing f ON f.task_pk=:template AND f.file_pk=CAST(m.value->>0 AS BIGINT) WHERE f.step_key "
    "NOT IN ('ledger','virus','archive') UNION ALL SELECT m.key, 1, 0, CAST(m.value->>1 AS BIGINT), 'archive', "
    "'waiting', NULL, :waiting, NULL, m.value->>2, NULL, NULL, {now} FROM {json_rows(:map, m)} "
    "WHERE m.value->>2 IS NOT NULL) AS fact ORDER BY k, part, o";

// From a batch of collected rows. Binds: :target, :version, :now, :files ([[target file, plan index], ...]),
// :plans ([[epoch, snapshot], ...]), :stages ([[plan index, key, ordinal, applicable 0/1, dependencies,
// configuration], ...]) and :facts ([[file, key, status, provider, reason, message, details, started, finished,
// updated, 1 when written now], ...]).
inline constexpr char kBatchPlans[] =
    "INSERT INTO file_security_processing_plan(task_pk, file_pk, plan_version, configuration_epoch, "
    "configuration_snapshot_json, created_at) SELECT :target, CAST(m.value->>0 AS BIGINT), :version, p.value->>0, "
    "p.value->>1, :now FROM {json_rows(:files, m)} {ordered_join} {json_rows(:plans, p)} "
    "ON p.key=CAST(m.value->>1 AS BIGINT) ORDER BY m.key";
inline constexpr char kBatchStages[] =
    "INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, applicable, dependencies_json, "
    "stage_configuration_json, created_at) SELECT np.id, s.value->>1, CAST(s.value->>2 AS BIGINT), "
    "CAST(s.value->>3 AS BIGINT), s.value->>4, s.value->>5, :now FROM {json_rows(:files, m)} {ordered_join} "
    "file_security_processing_plan np ON np.file_pk=CAST(m.value->>0 AS BIGINT) AND np.task_pk=:target {ordered_join} "
    "{json_rows(:stages, s)} ON CAST(s.value->>0 AS BIGINT)=CAST(m.value->>1 AS BIGINT) ORDER BY m.key, s.key";
// "WHERE 1=1" keeps SQLite from reading the upsert's ON as the join's.
inline constexpr char kBatchFacts[] =
    "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, reason_code, message, "
    "details_json, started_at, finished_at, updated_at) SELECT :target, CAST(f.value->>0 AS BIGINT), f.value->>1, "
    "f.value->>2, f.value->>3, f.value->>4, f.value->>5, f.value->>6, CAST(f.value->>7 AS BIGINT), "
    "CAST(f.value->>8 AS BIGINT), CASE WHEN CAST(f.value->>10 AS BIGINT)=1 THEN {now} "
    "ELSE CAST(f.value->>9 AS BIGINT) END FROM {json_rows(:facts, f)} WHERE 1=1 ORDER BY f.key "
    "ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET step_key=excluded.step_key, status=excluded.status, "
    "provider=excluded.provider, reason_code=excluded.reason_code, message=excluded.message, "
    "details_json=excluded.details_json, started_at=excluded.started_at, finished_at=excluded.finished_at, "
    "updated_at=excluded.updated_at";

}  // namespace security_clone_sql
